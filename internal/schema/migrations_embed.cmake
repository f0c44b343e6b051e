# Script mode (cmake -P): writes OUT, a C++ source that holds every *.up.sql
# file of DIR as a byte array, so the program never reads them from disk.
#   cmake -DDIR=<migrations folder> -DOUT=<generated .cpp> -P migrations_embed.cmake
file(GLOB files RELATIVE ${DIR} ${DIR}/*.up.sql)
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f ${files})
  file(READ ${DIR}/${f} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${f}\nconst unsigned char k${i}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "      {\"${f}\", std::string_view(reinterpret_cast<const char*>(k${i}), sizeof k${i} - 1)},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from internal/schema/migrations by migrations_embed.cmake; do not edit.
#include \"internal/schema/migrations.h\"

namespace vl::schema {
namespace {
${arrays}}  // namespace

const std::vector<MigrationFile>& EmbeddedMigrations() {
  static const std::vector<MigrationFile> files = {
${entries}  };
  return files;
}

}  // namespace vl::schema
")
# Leave an unchanged file alone so nothing downstream rebuilds.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
