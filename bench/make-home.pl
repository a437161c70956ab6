#!/usr/bin/perl
# Makes a home folder of uneven shape under ROOT/Users/alice with about FILES sparse files:
# a dozen top-level folders of very different sizes (Library holds a third), fan-out folders of
# thousands of files, nested trees down to depth 9, a Mail tree (half of it attachments) and a
# trash. The same arguments always make the same tree.
#   make-home.pl ROOT FILES
use strict;
use warnings;

my ($root, $total) = @ARGV;
die "usage: make-home.pl ROOT FILES\n" unless defined $total && $total > 0;
my $home = "$root/Users/alice";

# A small fixed generator, so the tree does not depend on perl's rand.
my $seed = 12345;
sub rnd {
    my ($n) = @_;
    $seed = ($seed * 1103515245 + 12345) % 2147483648;
    return int(($seed / 2147483648) * $n);
}

my $made = 0;
sub mkpath {
    my $s = "";
    for (split m{/}, shift) { $s .= "$_/"; mkdir $s }
}
sub files {
    my ($dir, $n, $stem, $ext) = @_;
    for my $i (1 .. $n) {
        my $p = "$dir/$stem$i.$ext";
        open(my $fh, ">", $p) or die "$p: $!";
        truncate($fh, rnd(64) < 1 ? 1000000 + rnd(50000000) : 1 + rnd(60000)) or die "$p: $!";
        close $fh;
    }
    $made += $n;
}

# A nested tree of about n files: 5 to 60 files a folder, 2 to 5 subfolders, at most depth 9
# counted from the home folder.
sub nested {
    my ($dir, $n, $depth) = @_;
    mkdir $dir;
    my $here = $depth >= 9 ? $n : (5 + rnd(56));
    $here = $n if $here > $n;
    files($dir, $here, "f", "dat");
    my $rest = $n - $here;
    return if $rest <= 0;
    my $subs = 2 + rnd(4);
    for my $s (1 .. $subs) {
        my $share = $s == $subs ? $rest : int($rest * (1 + rnd(100)) / ($subs * 50.5));
        $share = $rest if $share > $rest;
        $rest -= $share;
        nested("$dir/d$s", $share, $depth + 1) if $share > 0;
        last if $rest <= 0;
    }
}

# Fan-out folders of 1 000 to 5 000 files each, one level down.
sub fanout {
    my ($dir, $n) = @_;
    mkdir $dir;
    my $k = 0;
    while ($n > 0) {
        my $here = 1000 + rnd(4001);
        $here = $n if $here > $n;
        my $d = sprintf("%s/Album %04d", $dir, ++$k);
        mkdir $d;
        files($d, $here, "IMG_", "jpg");
        $n -= $here;
    }
}

# Mail: half the files are attachments (reported by the mail scan), half are messages.
sub mail {
    my ($dir, $n) = @_;
    my $box = 0;
    while ($n > 0) {
        ++$box;
        my $store = "$dir/V9/ACCOUNT/Box $box.mbox/STORE/Data";
        my $messages = "$store/" . ($box % 10) . "/Messages";
        mkpath($messages);
        my $m = 200 + rnd(800);
        $m = $n if $m > $n;
        files($messages, $m, "", "emlx");
        $n -= $m;
        my $a = 1;
        while ($n > 0 && $a <= $m / 10) {
            my $att = "$store/" . ($box % 10) . "/Attachments/$a/2";
            mkpath($att);
            my $here = 1 + rnd(19);
            $here = $n if $here > $n;
            files($att, $here, "a", "pdf");
            $n -= $here;
            ++$a;
        }
    }
}

mkpath($home);
my $lib = "$home/Library";
mkpath($lib);
# Library: caches and containers nested, a fan-out of thumbnails, and Mail.
nested("$lib/Caches", int($total * 0.10), 2);
nested("$lib/Containers", int($total * 0.10), 2);
fanout("$lib/Thumbnails", int($total * 0.05));
mail("$lib/Mail", int($total * 0.08));
nested("$lib/Application Support", int($total * 0.02), 2);
nested("$home/Projects", int($total * 0.20), 1);
fanout("$home/Pictures", int($total * 0.15), 1);
nested("$home/.cache", int($total * 0.08), 1);
nested("$home/Documents", int($total * 0.08), 1);
fanout("$home/Music", int($total * 0.05));
nested("$home/Downloads", int($total * 0.04), 1);
nested("$home/.Trash", int($total * 0.03), 1);
nested("$home/Desktop", int($total * 0.01), 1);
mkdir "$home/Movies";
files("$home/Movies", 20, "clip", "mov");
mkdir "$home/Public";
nested("$home/Applications", $total - $made, 1) if $total > $made;
print "$made\n";
