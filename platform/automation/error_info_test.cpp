/*
 * Tests error information on its way through the thread's slot: set from plain fields, taken with
 * GetErrorInfo and read back. The slot outlives a single test, so each case that fills it on the
 * main thread also empties it again.
 */
#include "platform/automation/error_info.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/automation/bstr.h"
#include "platform/automation/testing/locale_test_support.h"

namespace {

const GUID kIid = {0x046CB031, 0x4824, 0x11D3, {0xB8, 0x3F, 0x00, 0x40, 0xF6, 0x74, 0x55, 0xFE}};

TEST(ErrorInfo, FieldsSurviveSetAndGet) {
  ErrorInfoFields in{kIid, "Vantoro.PartServer", "Unknown part number X.", "", 7};
  ASSERT_EQ(SetErrorInfoFields(in), S_OK);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  ErrorInfoFields out = ReadErrorInfo(info.get());
  EXPECT_EQ(out.iid, kIid);
  EXPECT_EQ(out.source, "Vantoro.PartServer");
  EXPECT_EQ(out.description, "Unknown part number X.");
  EXPECT_EQ(out.helpFile, "");
  EXPECT_EQ(out.helpContext, 7u);
}

TEST(ErrorInfo, TextIsUtf8WhateverTheProcessLocale) {
  ScopedLocale c("C");
  // The accented letter takes two bytes in UTF-8 and the euro sign three, so a conversion that
  // went by the "C" locale would not bring them through.
  const std::string text = "Unknown part number Cr\xC3\xA8me \xE2\x82\xAC.";
  ASSERT_EQ(SetErrorInfoFields({kIid, "Vantoro.PartServer", text, "", 0}), S_OK);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  BStr description;
  ASSERT_EQ(info->GetDescription(description.put()), S_OK);
  EXPECT_EQ(description.view(), std::u16string_view(u"Unknown part number Cr\u00E8me \u20AC."));
  EXPECT_EQ(ReadErrorInfo(info.get()).description, text);
}

TEST(ErrorInfo, GetTakesTheObjectSoASecondGetFindsNone) {
  ASSERT_EQ(SetErrorInfoFields({GUID_NULL, "s", "d", "", 0}), S_OK);
  ComPtr<IErrorInfo> first, second;
  EXPECT_EQ(GetErrorInfo(0, first.put()), S_OK);
  // S_FALSE is a success code too, so a caller that tests only SUCCEEDED would miss that the
  // pointer is null.
  EXPECT_EQ(GetErrorInfo(0, second.put()), S_FALSE);
  EXPECT_FALSE(second);
}

TEST(ErrorInfo, IsKeptPerThread) {
  ASSERT_EQ(SetErrorInfoFields({GUID_NULL, "main", "main thread", "", 0}), S_OK);
  std::string seenByOther = "unset";
  HRESULT otherResult = E_FAIL;
  std::thread other([&] {
    ComPtr<IErrorInfo> info;
    otherResult = GetErrorInfo(0, info.put());
    SetErrorInfoFields({GUID_NULL, "other", "other thread", "", 0});
    // Left set on purpose: the thread's end must release it.
  });
  // The join must come before otherResult is read, since the other thread writes it. It also lets
  // that thread's releaser run.
  other.join();
  EXPECT_EQ(otherResult, S_FALSE);
  ComPtr<IErrorInfo> mine;
  ASSERT_EQ(GetErrorInfo(0, mine.put()), S_OK);
  EXPECT_EQ(ReadErrorInfo(mine.get()).description, "main thread");
}

TEST(ErrorInfo, SetNullClearsAndObjectsAreReleased) {
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
  ComPtr<IErrorInfo> info = create.As<IErrorInfo>();
  ASSERT_TRUE(info);
  EXPECT_EQ(SetErrorInfo(0, info.get()), S_OK);
  EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);
  ComPtr<IErrorInfo> none;
  EXPECT_EQ(GetErrorInfo(0, none.put()), S_FALSE);
  // Only our two references remain: the thread's slot let go of its own.
  IErrorInfo* raw = info.get();
  // Release returns the count that is left, so this pair reads the count without changing it.
  raw->AddRef();
  EXPECT_EQ(raw->Release(), 2u);
}

}  // namespace
