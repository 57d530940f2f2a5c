# The release agent lays out first, side by side, the functions an idle agent runs at every
# heartbeat (cmake/hot_text.order, written by bench/hot_text_order.sh). After each second of sleep
# that code is out of the caches and the TLB; packed, it spans far fewer pages than spread over the
# whole binary. It takes lld, which orders sections by symbol, and one section per function.
# Without lld the agent links as before; a name the list no longer matches is skipped.
function(zarn_hot_text_layout executable)
  set(order "${CMAKE_SOURCE_DIR}/cmake/hot_text.order")
  find_program(ZARN_LD_LLD ld.lld)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT ZARN_LD_LLD)
    return()
  endif()
  foreach(target ${ARGN} ${executable})
    target_compile_options(${target} PRIVATE -ffunction-sections)
  endforeach()
  target_link_options(${executable} PRIVATE -fuse-ld=lld
    "LINKER:--symbol-ordering-file=${order}" "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${executable} APPEND PROPERTY LINK_DEPENDS "${order}")
endfunction()
