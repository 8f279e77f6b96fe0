# The registry model's rule cache compiles the rules' patterns with RE2.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Private: only the rule cache includes RE2, so its flags stay out of the model's dependents.
target_link_libraries(vestrel_model PRIVATE PkgConfig::RE2)
if(CX_BUILD_TESTS)
  # The rule cache's tests key values by real wire messages.
  target_link_libraries(vestrel_model_test PRIVATE protobuf::libprotobuf)
endif()
