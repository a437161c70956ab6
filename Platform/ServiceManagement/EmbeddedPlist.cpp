#include "Platform/ServiceManagement/EmbeddedPlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Launchd/RootedFiles.h"

namespace platform {
namespace {

constexpr std::uint32_t kSectionNoBits = 8;
constexpr std::uint32_t kIndexInExtension = 0xFFFF;

class ElfImage {
  public:
    explicit ElfImage(const std::string& image)
        : p_(reinterpret_cast<const unsigned char*>(image.data())), size_(image.size()) {}

    bool readHeader() {
        if (size_ < 52 || std::memcmp(p_,
                                      "\x7f"
                                      "ELF",
                                      4) != 0)
            return false;
        if (p_[4] != 1 && p_[4] != 2) return false;
        if (p_[5] != 1 && p_[5] != 2) return false;
        wide_ = p_[4] == 2;
        big_ = p_[5] == 2;
        if (wide_ && size_ < 64) return false;
        std::uint64_t shentsize;
        if (wide_) {
            shoff_ = read(0x28, 8);
            shentsize = read(0x3A, 2);
            shnum_ = read(0x3C, 2);
            shstrndx_ = read(0x3E, 2);
        } else {
            shoff_ = read(0x20, 4);
            shentsize = read(0x2E, 2);
            shnum_ = read(0x30, 2);
            shstrndx_ = read(0x32, 2);
        }
        entsize_ = wide_ ? 64 : 40;
        if (shoff_ == 0 || shentsize < entsize_) return false;
        entsize_ = shentsize;
        if (!fits(shoff_, entsize_)) return false;
        // Counts that do not fit the header live in the first section header.
        if (shnum_ == 0) shnum_ = field(0, Field::size);
        if (shstrndx_ == kIndexInExtension) shstrndx_ = field(0, Field::link);
        if (shnum_ == 0 || shnum_ > size_ / entsize_ || !fits(shoff_, shnum_ * entsize_))
            return false;
        return shstrndx_ < shnum_;
    }

    std::optional<std::string> section(const std::string& wanted) const {
        std::uint64_t namesOffset = field(shstrndx_, Field::offset);
        std::uint64_t namesSize = field(shstrndx_, Field::size);
        if (!fits(namesOffset, namesSize)) return std::nullopt;
        for (std::uint64_t i = 1; i < shnum_; ++i) {
            std::uint64_t nameAt = field(i, Field::name);
            if (nameAt >= namesSize) continue;
            const char* name = reinterpret_cast<const char*>(p_ + namesOffset + nameAt);
            std::size_t room = static_cast<std::size_t>(namesSize - nameAt);
            std::size_t len = strnlen(name, room);
            if (len == room || wanted != std::string_view(name, len)) continue;
            if (field(i, Field::type) == kSectionNoBits) return std::nullopt;
            std::uint64_t off = field(i, Field::offset), n = field(i, Field::size);
            if (!fits(off, n)) return std::nullopt;
            return std::string(reinterpret_cast<const char*>(p_ + off), static_cast<size_t>(n));
        }
        return std::nullopt;
    }

  private:
    enum class Field { name, type, offset, size, link };

    bool fits(std::uint64_t off, std::uint64_t n) const { return off <= size_ && n <= size_ - off; }

    std::uint64_t read(std::uint64_t off, unsigned n) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            unsigned k = big_ ? i : n - 1 - i;
            v = (v << 8) | p_[off + k];
        }
        return v;
    }

    std::uint64_t field(std::uint64_t index, Field f) const {
        std::uint64_t base = shoff_ + index * entsize_;
        switch (f) {
            case Field::name:
                return read(base, 4);
            case Field::type:
                return read(base + 4, 4);
            case Field::offset:
                return wide_ ? read(base + 24, 8) : read(base + 16, 4);
            case Field::size:
                return wide_ ? read(base + 32, 8) : read(base + 20, 4);
            case Field::link:
                return wide_ ? read(base + 40, 4) : read(base + 24, 4);
        }
        return 0;
    }

    const unsigned char* p_;
    std::uint64_t size_;
    bool wide_ = false, big_ = false;
    std::uint64_t shoff_ = 0, shnum_ = 0, shstrndx_ = 0, entsize_ = 0;
};

std::optional<PlistDict> asDictionary(const std::string& bytes) {
    // A section padded to its alignment may end in NUL bytes.
    std::string trimmed = bytes;
    while (!trimmed.empty() && trimmed.back() == '\0') trimmed.pop_back();
    auto value = parsePlist(trimmed);
    if (!value || !value->isDict()) return std::nullopt;
    return *value->asDict();
}

}  // namespace

std::optional<std::string> elfSectionContents(const std::string& image,
                                              const std::string& sectionName) {
    ElfImage elf(image);
    if (!elf.readHeader()) return std::nullopt;
    return elf.section(sectionName);
}

EmbeddedPlistResult embeddedPlist(const std::string& image, const std::string& toolPath,
                                  EmbeddedPlistKind kind) {
    const char* section =
        kind == EmbeddedPlistKind::info ? kInfoPlistSection : kLaunchdPlistSection;
    const char* suffix = kind == EmbeddedPlistKind::info ? ".info.plist" : ".launchd.plist";
    if (auto bytes = elfSectionContents(image, section)) {
        if (auto plist = asDictionary(*bytes)) return std::move(*plist);
        return systemError(kMalformedEmbeddedPlist, std::string("the section ") + section);
    }
    const std::string sidecar = toolPath + suffix;
    if (toolPath.empty()) return systemError(ENOENT, std::string("no section ") + section);
    struct stat st;
    std::string host = toHostPath(sidecar);
    if (host.empty()) return systemError(ENOENT, "", sidecar);
    if (::lstat(host.c_str(), &st) != 0) return systemError(errno, "", sidecar);
    if (auto value = readPlistFile(sidecar); value && value->isDict())
        return std::move(*value->asDict());
    return systemError(kMalformedEmbeddedPlist, "", sidecar);
}

EmbeddedPlistResult runningProgramPlist(EmbeddedPlistKind kind) {
    // A helper tool is small; anything near this is not one.
    constexpr size_t kMaxImage = size_t(1) << 30;
    UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    PLATFORM_TRY(read, fd ? readAll(fd.get(), kMaxImage)
                          : Result<std::string>(systemError(errno, "", "/proc/self/exe")));
    std::string image = std::move(*read);
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string toolPath;
    if (n > 0)
        if (auto logical = toLogicalPath(std::string(buf, static_cast<size_t>(n))))
            toolPath = *logical;
    return embeddedPlist(image, toolPath, kind);
}

}  // namespace platform
