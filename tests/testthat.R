library(testthat)
library(trelmora)

test_check("trelmora")
