# The lister's job record: its fields and counters, the job store keys it writes, the folding of
# frag results, the enciphered job description and the migration rules' regular expressions.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

cx_package(lister/internal/service/models/task
           DEPS cx_common cx_config cx_logger lister_jobstore api_lister api_lister_proto lister_tools_aesTool lister_service_models
                nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::PCRE2 TEST_PROGRAM lister_service_parts)
cx_bench(task_fold_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/task_fold_bench.cpp
         DEPS lister_service_models_task lister_jobstore api_lister_proto)
