# The ORM on the SQL access layer (yelt.cmake); its "ruvo" addresses are looked up through the
# route binding.
cx_package(tavesk/components/yelt DEPS tavesk_components_yelt_sqldb tavesk_components_nameservice_ruvo
           TEST_PROGRAM yelt TEST_DEPS testing_support)
