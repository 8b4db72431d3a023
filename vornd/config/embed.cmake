# Compresses IN with gzip and writes OUT, a C++ file defining the bytes as
# vornd::config::internal::sampleConfGz().
get_filename_component(in_dir ${IN} DIRECTORY)
get_filename_component(in_name ${IN} NAME)
get_filename_component(out_dir ${OUT} DIRECTORY)
set(gz ${out_dir}/${in_name}.gz)
file(ARCHIVE_CREATE OUTPUT ${gz} PATHS ${in_name} FORMAT raw COMPRESSION GZip)
file(READ ${gz} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${in_name}; do not edit.
#include \"vornd/config/bindata.h\"

namespace vornd::config::internal {
namespace {
const uint8_t sampleConf[] = {
${bytes}
};
}  // namespace
base::ByteSpan sampleConfGz() { return sampleConf; }
}  // namespace vornd::config::internal
")
file(RENAME ${OUT}.tmp ${OUT})
