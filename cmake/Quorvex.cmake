# The privileged service's build: its information and launchd lists embedded in the executable
# as the ELF sections ".info_plist" and ".launchd_plist", the version references replaced by
# the project's version.

set(QUORVEX_GENERATED_DIR ${PROJECT_BINARY_DIR}/quorvex-generated)
configure_file(${PROJECT_SOURCE_DIR}/Quorvex/Info.plist.in ${QUORVEX_GENERATED_DIR}/Info.plist
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/Quorvex/Launchd.plist.in
               ${QUORVEX_GENERATED_DIR}/Launchd.plist @ONLY)

set(QUORVEX_EMBEDDED_SOURCE ${QUORVEX_GENERATED_DIR}/EmbeddedPlists.cpp)
file(CONFIGURE OUTPUT ${QUORVEX_EMBEDDED_SOURCE} CONTENT [=[
// Generated: the service's property lists, as sections of its own executable.
asm(".pushsection .info_plist,\"a\",@progbits\n"
    ".incbin \"@QUORVEX_GENERATED_DIR@/Info.plist\"\n"
    ".popsection\n"
    ".pushsection .launchd_plist,\"a\",@progbits\n"
    ".incbin \"@QUORVEX_GENERATED_DIR@/Launchd.plist\"\n"
    ".popsection\n");
]=] @ONLY)

if(TARGET Quorvex)
  # In the executable itself: a static library would drop an object nothing refers to.
  target_sources(Quorvex PRIVATE ${QUORVEX_EMBEDDED_SOURCE})
  set_source_files_properties(${QUORVEX_EMBEDDED_SOURCE} PROPERTIES OBJECT_DEPENDS
    "${QUORVEX_GENERATED_DIR}/Info.plist;${QUORVEX_GENERATED_DIR}/Launchd.plist")

  # The service's tests start the built program: build it with them.
  function(quorvex_test_dependencies)
    foreach(t test_Quorvex test_Quorvex_concurrency)
      if(TARGET ${t})
        add_dependencies(${t} Quorvex)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL quorvex_test_dependencies)
endif()
