# The vabo object-storage client core, and its CRC-64 helper (a library of its own, so that
# callers that only checksum do not link the client).
cx_package(trelkit/crc64)
cx_bench(crc64_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/crc64_bench.cpp DEPS trelkit_crc64)
# The library and its test program have precompiled headers of their own (below).
list(APPEND CX_OWN_PCH_TARGETS trelkit trelkit_test)
cx_package(trelkit DEPS trelkit_crc64 fennic cx_common pugixml::pugixml nlohmann_json::nlohmann_json OpenSSL::Crypto
           TEST_DEPS PkgConfig::HTTPLIB)
# A record table reaches each member by its offset (trelkit/record.h). A record that holds a map
# is not standard-layout, where the compiler warns of offsetof although it defines it for every
# class without a virtual base (offsetof into a virtual base does not compile).
target_compile_options(trelkit PUBLIC -Wno-invalid-offsetof)
# The extended operations, which only the command line calls (the bucket configuration, bucket
# basics and the service listing, batch jobs, metadata search and data processing; each one
# request on the caller's thread), and the table of every row: a library and a test program of
# their own, trelkit_ext. The programs link the core alone, and the thread-checked build, which
# runs the core's tests for its pools, does not compile them. The object extras stay in the core
# (the multipart copy uses them); their tests run with the other extended operations'.
cx_package_part(trelkit trelkit_ext
  FILES bucket_config bucket_ext service batch orvenna all_ops extras
        ximo_audit ximo_docs ximo_image ximo_image_records ximo_jobs ximo_media_records ximo_objects
        ximo_templates ximo_workflow
  TEST_DEPS testing_vabo PkgConfig::HTTPLIB)
# The configuration sub-resources' tables are one heavy unit: compiled on their own, not batched.
set_source_files_properties(${CMAKE_SOURCE_DIR}/trelkit/bucket_config.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
cx_bench(trelkit_sign_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/trelkit_sign_bench.cpp DEPS trelkit)
# The upload of a file in parts against the stand-in, by worker count and part size.
cx_bench(trelkit_upload_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/trelkit_upload_bench.cpp DEPS trelkit testing_vabo)
# The download into a file by worker count, and the checkpoint writer's rewrites.
cx_bench(trelkit_download_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/trelkit_download_bench.cpp DEPS trelkit testing_vabo)
# Every unit of the client and of its tests reads the pipeline and the record tables.
cx_lib_pch_own(trelkit [["trelkit/record.h"]] [["trelkit/client.h"]])
if(TARGET trelkit_test)
  cx_test_program_pch(trelkit_test [["trelkit/record.h"]] [["trelkit/client.h"]])
endif()
if(CX_BUILD_TESTS)
  # The client's headers stay free of the XML and JSON libraries: only its .cpp files read them.
  add_test(NAME trelkit_light_headers
           COMMAND bash -c "! grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](pugixml|nlohmann)' \"$0\"/*.h"
                   ${CMAKE_SOURCE_DIR}/trelkit)
endif()
# The media-processing records and templates are long plain tables: each compiles on its own,
# outside the unity batches, so that its cost stays visible and bounded.
set_source_files_properties(${CMAKE_SOURCE_DIR}/trelkit/ximo_media_records.cpp ${CMAKE_SOURCE_DIR}/trelkit/ximo_templates.cpp
                            ${CMAKE_SOURCE_DIR}/trelkit/ximo_audit.cpp ${CMAKE_SOURCE_DIR}/trelkit/ximo_image.cpp
                            ${CMAKE_SOURCE_DIR}/trelkit/ximo_image_records.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
