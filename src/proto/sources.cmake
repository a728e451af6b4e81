# The message set: C++ classes generated from torva_messages.proto, with the
# full libprotobuf (the decoder and the renderers walk the descriptors).
find_package(Protobuf REQUIRED)

set(TORVA_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TORVA_PROTO_OUT})
protobuf_generate(TARGET torva_internal LANGUAGE cpp APPEND_PATH
  PROTOS ${CMAKE_CURRENT_LIST_DIR}/torva_messages.proto
  PROTOC_OUT_DIR ${TORVA_PROTO_OUT})
set_source_files_properties(${TORVA_PROTO_OUT}/torva_messages.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(torva_internal PUBLIC ${TORVA_PROTO_OUT})
target_link_libraries(torva_internal PUBLIC protobuf::libprotobuf)
