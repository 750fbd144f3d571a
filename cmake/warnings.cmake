# Every target of the tree compiles warning-free with these.
function(calvenor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
