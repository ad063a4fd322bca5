# cmake -DINPUT=file -DOUTPUT=file.cc -DSYMBOL=name -P embed_binary.cmake: writes a C++ source
# that defines `const unsigned char name[]` with the bytes of INPUT and `const size_t name_size`.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
file(WRITE ${OUTPUT} "// Written by cmake/embed_binary.cmake from ${INPUT}.\n#include <cstddef>\n"
     "extern const unsigned char ${SYMBOL}[];\nextern const size_t ${SYMBOL}_size;\n"
     "const unsigned char ${SYMBOL}[] = {\n${body}\n};\nconst size_t ${SYMBOL}_size = ${bytes};\n")
