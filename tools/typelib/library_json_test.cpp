// The browser's JSON, read back with an independent parser (Qt's).
#include "tools/typelib/library_json.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "platform/automation/stdole.h"
#include "platform/automation/type_lib.h"

namespace {

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a parse error
// the caller gets an empty object, and the message carries the whole text for diagnosis.
QJsonObject Parse(const std::string& text) {
  QJsonParseError error{};
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << text;
  return doc.object();
}

// Returns the first entry with that name. A miss is recorded as a failure and yields an empty
// object, so later checks read default values instead of crashing.
QJsonObject Find(const QJsonArray& items, const QString& name) {
  for (const auto& item : items)
    if (item.toObject()["name"].toString() == name) return item.toObject();
  ADD_FAILURE() << "no entry " << name.toStdString();
  return {};
}

TEST(LibraryJson, DescribesTheVantoroLibrary) {
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLibFromPath(VANTORO_CONTRACT_DIR "/Vantoro.tlb", lib.put()), S_OK);
  const QJsonObject root = Parse(LibraryToJson(lib.get()));
  const QJsonObject attrs = root["library"].toObject();
  EXPECT_EQ(attrs["name"].toString(), "Vantoro");
  EXPECT_EQ(attrs["helpString"].toString(), "Vantoro Library");
  EXPECT_EQ(attrs["guid"].toString(), "{046CB030-4824-11D3-B83F-0040F67455FE}");
  EXPECT_EQ(attrs["version"].toString(), "1.1");
  EXPECT_EQ(attrs["lcid"].toString(), "0x409");
  EXPECT_EQ(attrs["syskind"].toString(), "SYS_WIN32");
  // A missing key would read as undefined, for which isNull is false, so this also shows that the
  // key is written.
  EXPECT_TRUE(attrs["helpFile"].isNull());

  const QJsonArray types = root["types"].toArray();
  // Fatal, since the checks below pick types by fixed position.
  ASSERT_EQ(types.size(), 5);
  EXPECT_EQ(types[0].toObject()["name"].toString(), "IPartServer");
  EXPECT_EQ(types[3].toObject()["name"].toString(), "FieldNumbers");
  EXPECT_EQ(types[4].toObject()["name"].toString(), "IPartServer2");

  const QJsonObject server = types[0].toObject();
  // A dual interface is listed by its dispatch half, and the interface half shows up only under
  // "interfaceView".
  EXPECT_EQ(server["kind"].toString(), "TKIND_DISPATCH");
  EXPECT_EQ(server["flags"].toArray(), QJsonArray({"dual", "oleautomation", "dispatchable"}));
  EXPECT_EQ(server["interfaceView"].toObject()["kind"].toString(), "TKIND_INTERFACE");
  // The base type lives in another library, so this covers following a reference across libraries.
  EXPECT_EQ(server["implTypes"].toArray()[0].toObject()["library"].toString(), "stdole2");
  EXPECT_EQ(server["implTypes"].toArray()[0].toObject()["name"].toString(), "IDispatch");
  const QJsonObject getPart = Find(server["functions"].toArray(), "GetPart");
  EXPECT_EQ(getPart["dispid"].toInt(), 2);
  // IUnknown and IDispatch take slots 0 to 6, so 8 is a slot index past them and not a byte
  // offset.
  EXPECT_EQ(getPart["vtableSlot"].toInt(), 8);
  const QJsonArray params = getPart["parameters"].toArray();
  ASSERT_EQ(params.size(), 3);
  EXPECT_EQ(params[0].toObject()["name"].toString(), "PartNumber");
  EXPECT_EQ(params[0].toObject()["type"].toString(), "VT_BSTR");
  // Covers the recursion in TypeText: the pointer is named first, then what it points to.
  EXPECT_EQ(params[2].toObject()["type"].toString(), "VT_PTR->VT_VARIANT");
  EXPECT_EQ(params[2].toObject()["flags"].toArray(), QJsonArray({"out", "retval"}));

  const QJsonObject coclass = types[2].toObject();
  // Both bits are set, 0x1 and 0x2, which marks the default outgoing interface of a coclass.
  EXPECT_EQ(coclass["implTypes"].toArray()[2].toObject()["flags"].toArray(), QJsonArray({"default", "source"}));
  const QJsonObject onHand = Find(types[3].toObject()["variables"].toArray(), "fnOnHand");
  EXPECT_EQ(onHand["value"].toInt(), 3);
  EXPECT_EQ(onHand["type"].toString(), "VT_I4");
  // Detach hands the last reference over without releasing it, so Release returns what remains.
  // Any reference the JSON code failed to give back would make this nonzero. It has to come last,
  // because lib is empty afterwards.
  EXPECT_EQ(lib.Detach()->Release(), 0u) << "the browser left a reference behind";
}

TEST(LibraryJson, EscapesTextAndNamesUserDefinedTypes) {
  typelib::Library model;
  model.name = "Odd";
  // Mixes characters with short JSON escapes, a control character (0x07) and a two-byte UTF-8
  // letter. The space after \x07 ends the hex escape.
  model.doc = std::string("quote \" backslash \\ newline \n tab \t bell \x07 \xC3\xA9");
  model.refs.push_back({typelib::kNone, 0, GUID_NULL, "Mode"});
  // Functions refer to these nodes by index: the parameter below uses node 0, the user-defined
  // type, and returnType = 1 picks VT_HRESULT.
  model.typeNodes = {{VT_USERDEFINED, 0}, {VT_HRESULT, 0}};
  typelib::Type mode;
  mode.name = "Mode";
  mode.kind = TKIND_ENUM;
  typelib::Type iface;
  iface.name = "IOdd";
  iface.kind = TKIND_INTERFACE;
  iface.vtableSize = 1;
  typelib::Function f;
  f.name = "Set";
  f.returnType = 1;
  f.params = {{"mode", 0, PARAMFLAG_FIN}};
  iface.funcs = {f};
  model.types = {mode, iface};
  const std::vector<uint8_t> image = typelib::Serialize(model);
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLibFromMemory(image.data(), image.size(), lib.put()), S_OK);
  const QJsonObject root = Parse(LibraryToJson(lib.get()));
  // Compares after Qt has undone the escapes, so the text must survive the round trip byte for
  // byte.
  EXPECT_EQ(root["library"].toObject()["helpString"].toString().toStdString(), *model.doc);
  // IOdd is at index 1 because Mode is placed before it in the model.
  const QJsonObject set = root["types"].toArray()[1].toObject()["functions"].toArray()[0].toObject();
  EXPECT_EQ(set["parameters"].toArray()[0].toObject()["type"].toString(), "VT_USERDEFINED(Mode)");
}

// Scripts read this text: its layout (two-space indent, keys in a fixed order, [] for an empty
// list, a final newline) and its escapes stay put.
TEST(LibraryJson, TheTextKeepsItsLayout) {
  typelib::Library model;
  model.name = "Tiny";
  model.doc = std::string("tab \t escape \x1b end");
  typelib::Type mode;
  mode.name = "Mode";
  mode.kind = TKIND_ENUM;
  model.types = {mode};
  const std::vector<uint8_t> image = typelib::Serialize(model);
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLibFromMemory(image.data(), image.size(), lib.put()), S_OK);
  const std::string text = LibraryToJson(lib.get());
  // Compares the exact text up to the "guid" key, which pins the indent, the key order and the
  // escapes.
  EXPECT_EQ(text.substr(0, text.find("\"guid\"")),
            "{\n  \"library\": {\n    \"name\": \"Tiny\",\n    \"helpString\": \"tab \\t escape \\u001b end\",\n    ");
  const std::string type = text.substr(text.find("\"types\""));
  // An enum has neither "vtableSlots" nor "interfaceView", so "implTypes" follows "helpContext"
  // directly. The expected text runs to the closing brace and final newline.
  EXPECT_NE(type.find("\"flags\": [],\n      \"helpString\": null,\n      \"helpContext\": 0,\n      \"implTypes\": [],\n"
                      "      \"functions\": [],\n      \"variables\": []\n    }\n  ]\n}\n"),
            std::string::npos)
      << type;
}

}  // namespace
