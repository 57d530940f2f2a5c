# Warnings and flags for the project's own targets (never for third-party code).
function(zarn_target_defaults target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror
    # g++ 12 reports false mismatches on Asio coroutine frames.
    -Wno-mismatched-new-delete
    # Designated initialisers leave the other members at their defaults on purpose.
    -Wno-missing-field-initializers
    # In a batch, g++ takes every source after the first for a header and then warns about
    # file-local types used inside coroutine frames; there is nothing to fix.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
