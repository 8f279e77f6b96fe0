# Select's event stream checks its messages with zlib's CRC-32.
if(TARGET trelkit)
  target_link_libraries(trelkit PUBLIC ZLIB::ZLIB)
endif()
