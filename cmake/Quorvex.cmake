# The privileged service's build: its information and launchd lists embedded in the executable
# as the ELF sections ".info_plist" and ".launchd_plist", the version references replaced by
# the project's version.

set(QUORVEX_GENERATED_DIR ${PROJECT_BINARY_DIR}/quorvex-generated)
include(${PROJECT_SOURCE_DIR}/cmake/EmbeddedPlists.cmake)
embed_property_lists(Quorvex ${PROJECT_SOURCE_DIR}/Quorvex ${QUORVEX_GENERATED_DIR})

if(TARGET Quorvex)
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
