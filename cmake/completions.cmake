# Writes the shell completion scripts that the built program prints.
#   cmake -DOSTREL=<program> -DOUT=<directory> -P completions.cmake
foreach(pair "bash;ostrel" "zsh;_ostrel" "fish;ostrel.fish")
  list(GET pair 0 shell)
  list(GET pair 1 file)
  execute_process(COMMAND ${OSTREL} completion ${shell} OUTPUT_FILE ${OUT}/${file}.tmp
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OSTREL} completion ${shell} failed: ${rc}")
  endif()
  file(RENAME ${OUT}/${file}.tmp ${OUT}/${file})
endforeach()
