# One local migration from end to end over real processes: the driver that scripts/run-local
# (through the local-migration program) and the cross-process tests share.
cx_package(testing/road
  DEPS testing_cloudapi testing_vabo testing_support cx_common PkgConfig::YAMLCPP PkgConfig::HTTPLIB
       nlohmann_json::nlohmann_json
  TEST_DEPS cx_logger)
if(TARGET testing_road_test)
  # The local default configurations under configs/ and the loggers' file they name.
  cx_test_paths(testing_road_test CX_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endif()
cx_program(local-migration testing/road/cmd DEPS testing_road)
target_compile_definitions(local-migration PRIVATE CX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# kevrane and trulmet as processes on the driver: a clean job (from s3rver and from a bucket of the
# object store), unreadable objects, a finished job's metrics and its quiet minute after, kill -9
# of either service (the lister also with frags still queued, the worker also in the middle of a
# multipart copy, both at the shipped FragTimeout) and a second worker. Each job lasts at least
# one round of the lister's 30-s heartbeat cron, so each test is a ctest of its own and they run
# side by side.
if(CX_BUILD_TESTS)
  add_executable(testing_road_e2e_test ${CMAKE_SOURCE_DIR}/testing/road/e2e/road_e2e_test.cpp)
  cx_test_program(testing_road_e2e_test)
  target_link_libraries(testing_road_e2e_test PRIVATE testing_road testing_support GTest::gtest_main)
  add_dependencies(testing_road_e2e_test kevrane trulmet)
  cx_test_paths(testing_road_e2e_test CX_KEVRANE_BIN "$<TARGET_FILE:kevrane>" CX_TRULMET_BIN "$<TARGET_FILE:trulmet>" CX_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
  foreach(t RoadTest.ACleanJobSucceedsWithEveryObjectEqualToItsSource
            RoadTest.ACleanJobFromABucketOfTheObjectStoreSucceedsWithEveryObjectEqualToItsSource
            RoadTest.AFinishedJobIsCountedInTheWorkersMetricsAndNotCopiedAgain
            RoadTest.ObjectsGoneFromTheSourceAreListedAsFailedOnceAndTheOthersCopied
            RoadTest.AnObjectOverwrittenWhileItIsCopiedIsListedAsFailedWithTheReason
            MidJobTest.AWorkerKilledMidCopyAndStartedAgainCompletesTheJob
            MidJobTest.AWorkerKilledInTheMiddleOfAMultipartCopyLeavesNoUploadBehind
            MidJobTest.AWorkerKilledAtTheShippedFragTimeoutGetsItsFragsBackAtItsRestart
            MidJobTest.TheListerKilledMidJobAndStartedAgainCompletesItWithEveryFileOnce
            MidJobTest.TheListerKilledWithFragsNotYetHandedOutEndsTheJobWithinAMinuteOfItsRestart
            MidJobTest.ASecondWorkerJoiningMidJobSharesTheFrags)
    add_test(NAME testing_road_e2e.${t} COMMAND testing_road_e2e_test --gtest_filter=${t})
    set_tests_properties(testing_road_e2e.${t} PROPERTIES TIMEOUT 240 LABELS waits)
  endforeach()
endif()
