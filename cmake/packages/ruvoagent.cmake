# The local route agent's stand-in: three loopback UDP ports answering from a script, a record of
# every datagram, the agent's datagram encoders and decoders and a writer of its shared files.
# Tests start it in-process; the ruvo-agent-standin program serves other processes.
cx_package(testing/ruvoagent DEPS cx_common nlohmann_json::nlohmann_json Threads::Threads
           TEST_DEPS testing_support)
cx_program(ruvo-agent-standin testing/ruvoagent/cmd DEPS testing_ruvoagent)
if(TARGET testing_ruvoagent_test)
  # The program's own test starts the built binary as a separate process.
  add_dependencies(testing_ruvoagent_test ruvo-agent-standin)
  cx_test_paths(testing_ruvoagent_test RUVO_AGENT_STANDIN_BIN "$<TARGET_FILE:ruvo-agent-standin>")
endif()
