# The check of the signing library's digit table (cache variable ZV_HEXCODE),
# shared by the build and its configure-time test.

# zv_hexcode_bytes(table out_var): checks that `table` is 16 distinct
# printable ASCII characters and sets out_var to their codes as a C list.
function(zv_hexcode_bytes table out_var)
  string(HEX "${table}" hex)
  string(LENGTH "${hex}" hex_len)
  if(NOT hex_len EQUAL 32)
    message(FATAL_ERROR "HexCode table \"${table}\" must be exactly 16 ASCII characters")
  endif()
  set(codes "")
  foreach(i RANGE 0 30 2)
    string(SUBSTRING "${hex}" ${i} 2 code)
    math(EXPR value "0x${code}")
    if(value LESS 32 OR value GREATER 126)
      message(FATAL_ERROR "HexCode table \"${table}\": character 0x${code} is not printable ASCII")
    endif()
    list(APPEND codes "0x${code}")
  endforeach()
  set(unique ${codes})
  list(REMOVE_DUPLICATES unique)
  list(LENGTH unique n)
  if(NOT n EQUAL 16)
    message(FATAL_ERROR "HexCode table \"${table}\" must not repeat a character")
  endif()
  list(JOIN codes "," list)
  set(${out_var} "${list}" PARENT_SCOPE)
endfunction()
