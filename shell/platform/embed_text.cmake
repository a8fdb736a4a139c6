# Writes a C++ source holding the text of INPUT as the string_view NAME in
# namespace mo::shell::platform, so page scripts stay real .js files.
file(READ ${INPUT} content)
get_filename_component(input_name ${INPUT} NAME)
file(WRITE ${OUTPUT}.tmp "// Generated from ${input_name}; do not edit.\n#include <string_view>\n\nnamespace mo::shell::platform {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"mo_embed(${content})mo_embed\";\n}  // namespace mo::shell::platform\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
