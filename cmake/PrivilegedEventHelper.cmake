# The application's helper stand-in as SMJobBless expects it: its information and launchd lists
# embedded as the ELF sections ".info_plist" and ".launchd_plist", and a copy of the sample
# bundle in the build folder that carries it as Contents/Library/LaunchServices/<label> (and its
# catalogue as a binary list). tessaly-host uses that copy as its default bundle.

set(EVENTHELPER_LABEL com.velmora.KlarevoHelper)
set(EVENTHELPER_VERSION 1.4.0)
# Only the application signed as cmake/CodeSigning.cmake signs tessaly-host may connect.
set(EVENTHELPER_CLIENT_REQUIREMENT
    "identifier &quot;com.velmora.Klarevo&quot; and anchor apple generic and certificate leaf[subject.OU] = &quot;QX7TLM4RWD&quot; and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */")
set(EVENTHELPER_GENERATED_DIR ${PROJECT_BINARY_DIR}/eventhelper-generated)
include(${PROJECT_SOURCE_DIR}/cmake/EmbeddedPlists.cmake)
embed_property_lists(PrivilegedEventHelper ${PROJECT_SOURCE_DIR}/Host/PrivilegedEventHelper
                     ${EVENTHELPER_GENERATED_DIR})

if(TARGET PrivilegedEventHelper)
  set(EVENTHELPER_SAMPLE_SOURCE ${PROJECT_SOURCE_DIR}/Host/SampleBundle/Klarevo.app)
  set(EVENTHELPER_BUNDLE ${PROJECT_BINARY_DIR}/SampleBundle/Klarevo.app)
  set(EVENTHELPER_BUNDLE_TOOL ${EVENTHELPER_BUNDLE}/Contents/Library/LaunchServices/${EVENTHELPER_LABEL})
  add_executable(plist-binary ${PROJECT_SOURCE_DIR}/tools/plist-binary/main.cpp)
  target_link_libraries(plist-binary PRIVATE platform)
  file(GLOB_RECURSE EVENTHELPER_SAMPLE_FILES CONFIGURE_DEPENDS ${EVENTHELPER_SAMPLE_SOURCE}/*)
  add_custom_command(
    OUTPUT ${EVENTHELPER_BUNDLE_TOOL}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${EVENTHELPER_BUNDLE}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${EVENTHELPER_SAMPLE_SOURCE} ${EVENTHELPER_BUNDLE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${EVENTHELPER_BUNDLE}/Contents/Library/LaunchServices
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:PrivilegedEventHelper> ${EVENTHELPER_BUNDLE_TOOL}
    # The catalogue in the binary format, as an application's build compiles its resources.
    COMMAND plist-binary ${EVENTHELPER_BUNDLE}/Contents/Resources/Feature.plist
    DEPENDS PrivilegedEventHelper plist-binary ${EVENTHELPER_SAMPLE_FILES}
    COMMENT "Assembling the sample bundle with the helper"
    VERBATIM)
  add_custom_target(eventhelper-bundle ALL DEPENDS ${EVENTHELPER_BUNDLE_TOOL})
  set(TESSALY_SAMPLE_BUNDLE_DIR ${EVENTHELPER_BUNDLE})

  # Targets defined after this file: the host uses the bundle, the tests run both programs.
  function(eventhelper_dependencies)
    foreach(t tessaly-host test_EndToEnd test_Host)
      if(TARGET ${t})
        add_dependencies(${t} eventhelper-bundle)
      endif()
    endforeach()
    foreach(t test_EndToEnd)
      if(TARGET ${t} AND TARGET tessaly-host)
        add_dependencies(${t} tessaly-host)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL eventhelper_dependencies)
endif()
