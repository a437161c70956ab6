# Embeds a program's information and launchd property lists in its executable as the ELF
# sections ".info_plist" and ".launchd_plist", where the platform's embedded-list reader (and so
# SMJobBless and launchd) finds them.
include_guard(GLOBAL)

# <source_dir>/Info.plist.in and Launchd.plist.in are configured with the caller's variables
# into <generated_dir>; the sections are added to <target> when it exists.
function(embed_property_lists target source_dir generated_dir)
  configure_file(${source_dir}/Info.plist.in ${generated_dir}/Info.plist @ONLY)
  configure_file(${source_dir}/Launchd.plist.in ${generated_dir}/Launchd.plist @ONLY)
  set(EMBED_DIR ${generated_dir})
  set(embedded ${generated_dir}/EmbeddedPlists.cpp)
  file(CONFIGURE OUTPUT ${embedded} CONTENT [=[
// Generated: the program's property lists, as sections of its own executable.
asm(".pushsection .info_plist,\"a\",@progbits\n"
    ".incbin \"@EMBED_DIR@/Info.plist\"\n"
    ".popsection\n"
    ".pushsection .launchd_plist,\"a\",@progbits\n"
    ".incbin \"@EMBED_DIR@/Launchd.plist\"\n"
    ".popsection\n");
]=] @ONLY)
  if(TARGET ${target})
    # In the executable itself: a static library would drop an object nothing refers to.
    target_sources(${target} PRIVATE ${embedded})
    set_source_files_properties(${embedded} PROPERTIES OBJECT_DEPENDS
      "${generated_dir}/Info.plist;${generated_dir}/Launchd.plist")
  endif()
endfunction()
