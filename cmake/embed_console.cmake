# Writes the files of the web console (console/) into a C++ source fragment, each file's bytes as
# one string literal, so that the server serves the console of its own build and reads no file.
#   cmake -DSOURCE_DIR=<console/> -DOUTPUT=<console_files.inc> -P embed_console.cmake
# Every byte is written as a hexadecimal escape: the literal then needs no quoting rules, and a
# file may hold any byte (a PNG as well as a script).
file(GLOB names RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT names)
set(text "// Written by cmake/embed_console.cmake from console/; not to be edited.\n")
string(APPEND text "constexpr EmbeddedFile kFiles[] = {\n")
foreach(name ${names})
  file(READ ${SOURCE_DIR}/${name} bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR length "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${bytes}")
  string(APPEND text "    {\"${name}\", std::string_view(\"${escaped}\", ${length})},\n")
endforeach()
string(APPEND text "};\n")
file(WRITE ${OUTPUT} "${text}")
