# Protocol Buffers and gRPC code generated at build time with Debian's protoc and
# grpc_cpp_plugin. Include this from the package that owns a .proto file.
include_guard(GLOBAL)

# Global, so that any package may link gRPC::grpc++ or gRPC::grpc++_reflection.
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC CONFIG REQUIRED)
unset(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL)

# vorn_proto_library(<target> <file.proto>)
# Builds the static library <target> from the message and service code of a .proto in the
# current source directory. The code lands in ${CMAKE_BINARY_DIR}/gen/<package dir>/, so it is
# included like our own headers ("vornrpc/pb/vornrpc.pb.h"); the descriptor's file name is the
# bare file name. The generated code is not ours to keep warning-free, so its warnings are off.
function(vorn_proto_library target proto)
  file(RELATIVE_PATH pkg ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen_root ${CMAKE_BINARY_DIR}/gen)
  set(out ${gen_root}/${pkg})
  get_filename_component(stem ${proto} NAME_WE)
  set(outputs ${out}/${stem}.pb.cc ${out}/${stem}.pb.h ${out}/${stem}.grpc.pb.cc
              ${out}/${stem}.grpc.pb.h)
  get_target_property(plugin gRPC::grpc_cpp_plugin LOCATION)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND protobuf::protoc --proto_path=${CMAKE_CURRENT_SOURCE_DIR} --cpp_out=${out}
            --grpc_out=${out} --plugin=protoc-gen-grpc=${plugin} ${proto}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc gRPC::grpc_cpp_plugin
    COMMENT "protoc ${pkg}/${proto}"
    VERBATIM)
  add_library(${target} STATIC ${out}/${stem}.pb.cc ${out}/${stem}.grpc.pb.cc)
  target_include_directories(${target} SYSTEM PUBLIC ${gen_root})
  target_link_libraries(${target} PUBLIC gRPC::grpc++ protobuf::libprotobuf)
  vorn_apply_flags(${target})
  target_compile_options(${target} PRIVATE -w)
endfunction()
