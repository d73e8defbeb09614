# Renders the small photo set once; a finished set (its poses.csv written last) is kept between runs.
if(EXISTS "${OUT}/poses.csv")
  return()
endif()
file(REMOVE_RECURSE "${OUT}.partial")
execute_process(COMMAND "${PYTHON}" "${TOOL}" "${OUT}.partial" --count 8 --width 1024 --height 683
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "rendering the sample photos failed")
endif()
file(REMOVE_RECURSE "${OUT}")
file(RENAME "${OUT}.partial" "${OUT}")
