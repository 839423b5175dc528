# Writes the embedded client bundle as a C++ source: one standard Base64 file
# per distinct file content, pulled into the object with `.incbin` (the editor
# component is several MB, too much for string literals), and the table of
# (key, text) in bundle order. Decoding happens lazily at run time
# (api/GeneratedResources).
#
# FILES are keys relative to CLIENT_DIR; the first of them is followed by
# BUNDLE_FILES, relative to BUNDLE_DIR (what the client's bundle build wrote).
# EDITOR_FILES are relative to EDITOR_DIR and are served under the key prefix
# EDITOR_PREFIX.
cmake_minimum_required(VERSION 3.25)

find_program(BASE64 base64 REQUIRED)
get_filename_component(outDir "${OUTPUT}" DIRECTORY)
set(dataDir "${outDir}/client_data")
file(MAKE_DIRECTORY "${dataDir}")

set(entries "")
set(first TRUE)
foreach(f IN LISTS FILES)
  list(APPEND entries "${f}|${CLIENT_DIR}/${f}")
  if(first)
    foreach(b IN LISTS BUNDLE_FILES)
      list(APPEND entries "${b}|${BUNDLE_DIR}/${b}")
    endforeach()
    set(first FALSE)
  endif()
endforeach()
foreach(f IN LISTS EDITOR_FILES)
  list(APPEND entries "${EDITOR_PREFIX}${f}|${EDITOR_DIR}/${f}")
endforeach()

set(blobs "")
set(table "")
set(hashes "")
set(digest "")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} key)
  math(EXPR pathAt "${bar} + 1")
  string(SUBSTRING "${entry}" ${pathAt} -1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "cannot read client file ${path} (run scripts/setup.sh for the editor files)")
  endif()
  file(SHA256 "${path}" hash)
  list(FIND hashes "${hash}" found)
  if(found EQUAL -1)
    list(LENGTH hashes found)
    list(APPEND hashes "${hash}")
    set(blob "${dataDir}/text${found}.b64")
    execute_process(COMMAND "${BASE64}" -w0 "${path}" OUTPUT_FILE "${blob}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot encode client file ${path}")
    endif()
    string(APPEND blobs
      "extern \"C\" const char vantro_client_text${found}[];\n"
      "extern \"C\" const char vantro_client_text${found}_end[];\n"
      "asm(\".pushsection .rodata\\n\"\n"
      "    \".global vantro_client_text${found}\\n.hidden vantro_client_text${found}\\n\"\n"
      "    \".global vantro_client_text${found}_end\\n.hidden vantro_client_text${found}_end\\n\"\n"
      "    \"vantro_client_text${found}:\\n.incbin \\\"${blob}\\\"\\n\"\n"
      "    \"vantro_client_text${found}_end:\\n.popsection\\n\");\n")
  endif()
  string(APPEND digest "// ${key} ${hash}\n")
  string(APPEND table
    "    {\"${key}\", {vantro_client_text${found}, "
    "static_cast<std::size_t>(vantro_client_text${found}_end - vantro_client_text${found})}},\n")
endforeach()

# The digests make the source change whenever a file does, so the object is
# rebuilt even though the compiler does not track .incbin inputs.
set(content "// Generated at build time from client/; do not edit.\n${digest}#include \"api/GeneratedResources.hpp\"\n\n${blobs}\nnamespace api::generated {\n\nconst std::vector<EmbeddedFile>& bundleTable() {\n  static const std::vector<EmbeddedFile> table{\n${table}  };\n  return table;\n}\n}  // namespace api::generated\n")
file(WRITE "${OUTPUT}" "${content}")
