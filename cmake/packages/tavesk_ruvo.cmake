# cruvo, the services' binding to the native route client (ruvoapi).
cx_package(tavesk/components/nameservice/ruvo DEPS ruvoapi TEST_DEPS testing_support testing_ruvoagent)
