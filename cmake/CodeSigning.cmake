# The code-identity stand-in's signing tool, a test signing key made at build time, and the
# signature of tessaly-host that the helper programs' client checks accept.
#
# In the build folder, under codesign/:
#   test-signing-key.pem       Ed25519 private key (0600), made once per build folder
#   test-signing-key.pub.pem   its public key
#   CodeSigningAnchors.plist   an anchors file trusting that key as the platform root; tests
#                              copy it to /Library/Security/ of their temporary root
# Test code finds the folder through testsupport::codesignDir().

add_executable(codesign-standin ${PROJECT_SOURCE_DIR}/tools/codesign/main.cpp)
target_link_libraries(codesign-standin PRIVATE platformsigning)

set(TESSALY_CODESIGN_TEST_DIR ${PROJECT_BINARY_DIR}/codesign)
set(TESSALY_CODESIGN_TEST_KEY ${TESSALY_CODESIGN_TEST_DIR}/test-signing-key.pem)
set(TESSALY_CODESIGN_TEST_PUBLIC_KEY ${TESSALY_CODESIGN_TEST_DIR}/test-signing-key.pub.pem)
set(TESSALY_CODESIGN_TEST_ANCHORS ${TESSALY_CODESIGN_TEST_DIR}/CodeSigningAnchors.plist)

# The key is made only when missing (the tool being rebuilt does not make a new one, which
# would leave tessaly-host signed by a key nobody trusts).
add_custom_command(
  OUTPUT ${TESSALY_CODESIGN_TEST_KEY} ${TESSALY_CODESIGN_TEST_PUBLIC_KEY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSALY_CODESIGN_TEST_DIR}
  COMMAND codesign-standin keygen --private ${TESSALY_CODESIGN_TEST_KEY}
          --public ${TESSALY_CODESIGN_TEST_PUBLIC_KEY}
  COMMENT "Making the test code-signing key"
  VERBATIM)
add_custom_command(
  OUTPUT ${TESSALY_CODESIGN_TEST_ANCHORS}
  COMMAND codesign-standin anchors --output ${TESSALY_CODESIGN_TEST_ANCHORS} --platform-root
          ${TESSALY_CODESIGN_TEST_PUBLIC_KEY}
  DEPENDS ${TESSALY_CODESIGN_TEST_PUBLIC_KEY}
  COMMENT "Writing the test code-signing anchors"
  VERBATIM)
add_custom_target(codesign-test-key ALL
  DEPENDS ${TESSALY_CODESIGN_TEST_KEY} ${TESSALY_CODESIGN_TEST_ANCHORS})

# Signed as the application the helper programs' requirement names: its identifier, its team,
# and the certificate fields of a Developer ID signature.
add_dependencies(tessaly-host codesign-test-key)
add_custom_command(TARGET tessaly-host POST_BUILD
  COMMAND codesign-standin sign --key ${TESSALY_CODESIGN_TEST_KEY}
          --identifier com.velmora.Klarevo --team QX7TLM4RWD
          --field "1[field.1.2.840.113635.100.6.2.6]"
          --field "leaf[field.1.2.840.113635.100.6.1.13]"
          $<TARGET_FILE:tessaly-host>
  COMMENT "Signing tessaly-host"
  VERBATIM)

# The tests find the folder through testsupport::codesignDir() (tests/support/BuildPaths.h).
