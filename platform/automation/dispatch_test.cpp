/*
 * Checks that ClearExcepInfo frees and nulls the strings of a filled EXCEPINFO, zeroes its codes,
 * and accepts a null pointer.
 */
#include "platform/automation/dispatch.h"

#include <gtest/gtest.h>

namespace {

TEST(ClearExcepInfo, FreesStringsAndZeroes) {
  EXCEPINFO info{};
  info.wCode = 1;
  info.bstrSource = SysAllocString(u"Vantoro");
  info.bstrDescription = SysAllocString(u"Unknown part number 7.");
  info.bstrHelpFile = SysAllocString(u"help");
  info.scode = E_FAIL;
  ClearExcepInfo(&info);  // the sanitizer build proves the strings are freed
  EXPECT_EQ(info.bstrSource, nullptr);
  EXPECT_EQ(info.bstrDescription, nullptr);
  EXPECT_EQ(info.bstrHelpFile, nullptr);
  EXPECT_EQ(info.scode, 0);
  EXPECT_EQ(info.wCode, 0);
  // Clearing twice is allowed because the first call left null strings behind.
  ClearExcepInfo(&info);
  ClearExcepInfo(nullptr);
}

}  // namespace
