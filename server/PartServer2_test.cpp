// The part server object's second interface in one process: old and new clients of one object,
// receiving, the history, undoing each kind of movement and importing, with the events each fires.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/error_info.h"
#include "server/EventScope.h"
#include "server/PartServerImpl.h"
#include "server/part_server_test_support.h"
#include "server/store/Movements.h"
#include "server/store/testing/store_test_support.h"

namespace {

using storetest::AllFields;
using storetest::Describe;
using storetest::FieldArray;
using storetest::VariantArray;

// An event as a sink heard it: "OnAdd PART", "OnDelete PART" or "OnModify PART f=v ...".
class RecordingSink final : public IDispatch {
 public:
  // All three ids get the same IDispatch pointer: the events interface is a dispinterface, whose
  // calls arrive through Invoke, so it needs no vtable of its own.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_IPartServerEvents) {
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants, so a Release never destroys the sink. Its lifetime is the fixture's,
  // which is why each sink is unadvised in TearDown before the fixture goes.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
    *p = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    std::vector<OleVariant> args;
    // DISPPARAMS holds the arguments last first, so walking down from cArgs makes args[0] the
    // first declared one. The test comes before the decrement takes effect in the body, so the
    // unsigned k ends cleanly at 0 and a call without arguments skips the loop.
    for (UINT k = params->cArgs; k-- > 0;) args.emplace_back(params->rgvarg[k]);
    if (dispid == IPartServerEvents::DISPID_OnAdd) {
      // OnAdd brings a field array and a value array. The first value is taken as the part number,
      // which holds as long as the sender lists fnPartNumber first, as Add and the server's
      // FireChange do.
      events.push_back("OnAdd " + args[1].GetElement(args[1].LowBound()).AsString());
    } else if (dispid == IPartServerEvents::DISPID_OnDelete) {
      events.push_back("OnDelete " + args[0].AsString());
    } else {
      std::string text = "OnModify " + args[0].AsString();
      // The bounds come from the field array and index the value array too, so both must start at
      // the same index. A receipt that leaves 50 on hand gives "OnModify P1 3=50", 3 being the
      // field number of the on-hand quantity.
      for (LONG i = args[1].LowBound(); i <= args[1].HighBound(); ++i)
        text += " " + std::to_string(args[1].GetElement(i).AsInteger()) + "=" + args[2].GetElement(i).AsString();
      events.push_back(text);
    }
    return S_OK;
  }
  std::vector<std::string> events;
};

// Holds one server object with a sink advised on it, and helpers that call the object through
// IPartServer2, so that a test sees results, error texts and events just as a client would.
class PartServer2Test : public storetest::PartServerTestBase {
 public:  // the rows of a table reach the helpers too
  PartServer2Test() : PartServerTestBase("partserver2") {}

  void SetUp() override {
    // An ASSERT in the base SetUp returns from that function alone; without this wrapper the lines
    // below would go on with a factory that may not be there.
    ASSERT_NO_FATAL_FAILURE(PartServerTestBase::SetUp());
    ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IPartServer2, server_.put_void()), S_OK);
    // These names end up in the history rows. A local call has no remote caller, so the server
    // passes empty names to the journal, and the journal falls back on what is set here.
    Movements->SetCaller("alice", "bench-7");
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server_->QueryInterface(IConnectionPointContainer::iid, container.put_void()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID_IPartServerEvents, point_.put()), S_OK);
    ASSERT_EQ(point_->Advise(&sink_, &cookie_), S_OK);
  }

  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so the connection point may still be null. The
    // point and the object are released before the base class takes down what they work on.
    if (point_) point_->Unadvise(cookie_);
    point_ = nullptr;
    server_ = nullptr;
    PartServerTestBase::TearDown();
  }

  // Every part made here has the description "desc", the price 1.5 and the reorder level 2, which
  // the expected texts in the tests rely on. A failed ASSERT leaves only this helper; the calling
  // test goes on.
  void Add(const std::string& number, int32_t onHand) {
    OleVariant values = VariantArray({OleVariant(number), OleVariant("desc"), OleVariant(1.5), OleVariant(onHand),
                                      OleVariant(int32_t{2})});
    ASSERT_EQ(server_->AddPart(AllFields().Raw(), values.Raw()), S_OK);
  }

  // The part's values as text, or "none".
  std::string Get(const std::string& number) {
    OleVariant result;
    BStr b = BStr::FromAnsi(number);
    EXPECT_EQ(server_->GetPart(b.get(), AllFields().Raw(), result.Put()), S_OK);
    // An unknown part is no failure: GetPart still returns S_OK but leaves a result that is no
    // array, which becomes "none".
    return result.IsArray() ? Describe(result) : "none";
  }
  // The part must exist, since an unknown one gives no array to take element 0 from.
  int32_t OnHand(const std::string& number) {
    OleVariant result;
    BStr b = BStr::FromAnsi(number);
    EXPECT_EQ(server_->GetPart(b.get(), FieldArray({fnOnHand}).Raw(), result.Put()), S_OK);
    return result.GetElement(0).AsInteger();
  }

  // The HRESULT goes back unchecked because some tests expect a refusal.
  HRESULT Receive(const std::string& number, int32_t quantity) {
    BStr b = BStr::FromAnsi(number);
    return server_->ReceivePart(b.get(), quantity);
  }
  HRESULT Use(const std::string& number, int32_t quantity) {
    BStr b = BStr::FromAnsi(number);
    return server_->UsePart(b.get(), quantity);
  }

  // Each movement as "kind field old>new", newest first.
  std::vector<std::string> History(const std::string& number, int32_t max = 0) {
    // An empty number asks for the movements of all parts, and a max of 0 sets no limit.
    OleVariant rows;
    BStr b = BStr::FromAnsi(number);
    EXPECT_EQ(server_->GetHistory(b.get(), max, rows.Put()), S_OK);
    std::vector<std::string> out;
    for (LONG k = rows.LowBound(); k <= rows.HighBound(); ++k) {
      OleVariant row = rows.GetElement(k);
      // A row holds time, account, machine, kind, field, old text, new text and movement id, at 0
      // to 7. A field of a newly added part has an empty old text, so it reads "Add ONHAND >10".
      out.push_back(row.GetElement(3).AsString() + " " + row.GetElement(4).AsString() + " " +
                    row.GetElement(5).AsString() + ">" + row.GetElement(6).AsString());
    }
    return out;
  }
  // The id of the newest movement of number.
  int32_t LastMovement(const std::string& number) {
    // Rows come newest first, so a limit of 1 leaves the newest at index 0. Where one call wrote
    // several rows, this is the id of the last of them.
    OleVariant rows;
    BStr b = BStr::FromAnsi(number);
    EXPECT_EQ(server_->GetHistory(b.get(), 1, rows.Put()), S_OK);
    return rows.GetElement(0).GetElement(7).AsInteger();
  }

  // Reading the error object also clears it for the thread, so ask once, straight after the failed
  // call and before another call to the server.
  static std::string ErrorText() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK) return "";
    return ReadErrorInfo(info.get()).description;
  }

  ComPtr<IPartServer2> server_;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  RecordingSink sink_;
};

// One object answers both interfaces through one vtable, and IDispatch finds every member by its
// published DISPID: a client written for the first interface sees no difference.
TEST_F(PartServer2Test, OldClientsOfTheFirstInterfaceKeepWorking) {
  ComPtr<IPartServer> old;
  ASSERT_EQ(server_->QueryInterface(IID_IPartServer, old.put_void()), S_OK);
  // The addresses agree because FindInterface reaches IPartServer through IPartServer2, its base,
  // and not through a second copy of the interface.
  EXPECT_EQ(static_cast<IPartServer*>(server_.get()), old.get());
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(server_->QueryInterface(IID_IDispatch, dispatch.put_void()), S_OK);
  struct Row {
    const char16_t* name;
    DISPID id;
  };
  // DISPIDs 1 to 6 belong to the first interface and 7 to 10 to the second. GetIDsOfNames asks the
  // second interface's type information first and turns to the base class for a name unknown
  // there, so the table takes both paths.
  for (const Row& row : {Row{u"GetAll", 1}, Row{u"GetPart", 2}, Row{u"AddPart", 3}, Row{u"DeletePart", 4},
                         Row{u"ModifyPart", 5}, Row{u"UsePart", 6}, Row{u"ReceivePart", 7}, Row{u"GetHistory", 8},
                         Row{u"UndoMovement", 9}, Row{u"ImportParts", 10}}) {
    // LPOLESTR is not const, so the literal is copied into a string that can be passed.
    std::u16string name = row.name;
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, row.id);
  }
  Add("P1", 10);
  BStr number = BStr::FromAnsi("P1");
  // Late bound by the first interface's DISPID 6, and early bound through its vtable.
  OleVariant args[2] = {OleVariant(int32_t{3}), OleVariant(std::u16string_view(number.get()))};
  // Arguments go last first: the quantity 3 at index 0, the part number at 1. These are plain
  // copies of the structures whose string args still owns, so args must outlive both Invoke calls.
  VARIANTARG raw[2] = {args[0].Raw(), args[1].Raw()};
  DISPPARAMS params{raw, nullptr, 2, 0};
  EXPECT_EQ(dispatch->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(old->UsePart(number.get(), 2), S_OK);
  // 10 less 3 late bound and 2 early bound.
  EXPECT_EQ(OnHand("P1"), 5);
  // And the new member through IDispatch, by its own DISPID.
  EXPECT_EQ(dispatch->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  // The same arguments sent to DISPID 7 are a receipt of 3, so 5 becomes 8.
  EXPECT_EQ(OnHand("P1"), 8);
  // The first interface's changes are movements too.
  EXPECT_EQ(History("P1"), (std::vector<std::string>{"Receive ONHAND 5>8", "Use ONHAND 7>5", "Use ONHAND 10>7",
                                                       "Add REORDER >2", "Add ONHAND >10", "Add UNITPRICE >1.5000",
                                                       "Add DESC >desc", "Add PARTNO >P1"}));
}

TEST_F(PartServer2Test, ReceivePartAddsStockAndRefusesQuantitiesThatAreNoReceipt) {
  Add("P1", 10);
  sink_.events.clear();
  ASSERT_EQ(Receive("P1", 40), S_OK);
  EXPECT_EQ(OnHand("P1"), 50);
  // The event carries the new stock, 10 + 40 = 50, and not the quantity received.
  EXPECT_EQ(sink_.events, std::vector<std::string>{"OnModify P1 3=50"});
  struct Row {
    const char* name;
    const char* part;
    int32_t quantity;
    const char* message;
  };
  for (const Row& row : {Row{"zero", "P1", 0, "Cannot receive 0 of part P1: the quantity received must be greater than 0."},
                         Row{"negative", "P1", -5, "Cannot receive -5 of part P1: the quantity received must be greater than 0."},
                         Row{"unknown", "NOPE", 5, "Unknown part number NOPE."}}) {
    SCOPED_TRACE(row.name);
    sink_.events.clear();
    EXPECT_NE(Receive(row.part, row.quantity), S_OK);
    EXPECT_EQ(ErrorText(), row.message);
    EXPECT_TRUE(sink_.events.empty());
  }
  EXPECT_EQ(OnHand("P1"), 50);
  EXPECT_EQ(History("P1", 1), std::vector<std::string>{"Receive ONHAND 10>50"}) << "a refusal is no movement";
}

TEST_F(PartServer2Test, HistoryIsNewestFirstWithCallerAndOneRowPerChangedField) {
  Add("P1", 10);
  Add("P2", 5);
  // The reorder level sent is 2, the value Add already gave the part, so two of the three fields
  // really change.
  OleVariant fields = FieldArray({fnDescription, fnUnitPrice, fnReorder});
  OleVariant values = VariantArray({OleVariant("bearing"), OleVariant(2.25), OleVariant(int32_t{2})});
  BStr p1 = BStr::FromAnsi("P1");
  ASSERT_EQ(server_->ModifyPart(p1.get(), fields.Raw(), values.Raw()), S_OK);
  ASSERT_EQ(Use("P1", 4), S_OK);
  EXPECT_EQ(History("P1", 3), (std::vector<std::string>{"Use ONHAND 10>6", "Modify UNITPRICE 1.5000>2.2500",
                                                          "Modify DESC desc>bearing"}))
      << "the unchanged REORDER is no movement";
  // Two parts added with five fields each make 10 rows; the two changed fields and the use make 3
  // more.
  EXPECT_EQ(History("").size(), 10u + 3u);
  OleVariant rows;
  BStr all;
  ASSERT_EQ(server_->GetHistory(all.get(), 1, rows.Put()), S_OK);
  OleVariant newest = rows.GetElement(0);
  EXPECT_EQ(newest.GetElement(1).AsString(), "alice");
  EXPECT_EQ(newest.GetElement(2).AsString(), "bench-7");
  // The clock's value cannot be foretold, so only the form of the text is checked.
  const std::string time = newest.GetElement(0).AsString();
  EXPECT_EQ(time.size(), 20u);
  EXPECT_EQ(time.back(), 'Z');
  // Each row has an id of its own, counted from 1 in this test's journal, so the newest of the 13
  // rows has id 13.
  EXPECT_EQ(newest.GetElement(7).AsInteger(), 13);
}

// Each kind undone: the part gets its former state back, the undo is a movement of its own and
// the sinks hear the matching event.
TEST_F(PartServer2Test, UndoTakesBackEachKindOfMovement) {
  struct Row {
    const char* name;
    // The fixture comes in as an argument, so the lambdas in the table need no capture.
    std::function<void(PartServer2Test&)> change;
    const char* part;  // whose newest movement is undone
    const char* event;
    const char* after;  // the part afterwards
  };
  const std::string original = "[0..4: BSTR 'P1', BSTR 'desc', R8 1.5, I4 10, I4 2]";
  const std::vector<Row> rows = {
      {"receive", [](PartServer2Test& t) { ASSERT_EQ(t.Receive("P1", 7), S_OK); }, "P1", "OnModify P1 3=10",
       original.c_str()},
      {"use", [](PartServer2Test& t) { ASSERT_EQ(t.Use("P1", 4), S_OK); }, "P1", "OnModify P1 3=10",
       original.c_str()},
      {"modify",
       [](PartServer2Test& t) {
         BStr b = BStr::FromAnsi("P1");
         // The two arrays are temporaries that live until the end of the full expression, and so
         // through the call.
         ASSERT_EQ(t.server_->ModifyPart(b.get(), FieldArray({fnDescription}).Raw(),
                                         VariantArray({OleVariant("other")}).Raw()),
                   S_OK);
       },
       "P1", "OnModify P1 1=desc", original.c_str()},
      {"add", [](PartServer2Test& t) { t.Add("P2", 3); }, "P2", "OnDelete P2", "none"},
      {"delete",
       [](PartServer2Test& t) {
         BStr b = BStr::FromAnsi("P1");
         ASSERT_EQ(t.server_->DeletePart(b.get()), S_OK);
       },
       "P1", "OnAdd P1", original.c_str()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BStr b1 = BStr::FromAnsi("P1"), b2 = BStr::FromAnsi("P2");
    // The results are not checked, because in the first round neither part exists. The deletions
    // bring each round to the same start, while the journal keeps growing across rounds, so ids
    // must be looked up and not assumed.
    server_->DeletePart(b1.get());
    server_->DeletePart(b2.get());
    Add("P1", 10);
    row.change(*this);
    // For the "add" row this is the id of just one of the five field rows, yet undoing it removes
    // the whole part.
    const int32_t id = LastMovement(row.part);
    sink_.events.clear();
    ASSERT_EQ(server_->UndoMovement(id), S_OK) << ErrorText();
    EXPECT_EQ(sink_.events, std::vector<std::string>{row.event});
    EXPECT_EQ(Get(row.part), row.after);
    // The same id a second time must be refused, or a receipt of 7 would be taken off the stock
    // twice.
    EXPECT_NE(server_->UndoMovement(id), S_OK);
    EXPECT_EQ(ErrorText(), "Movement " + std::to_string(id) + " has already been undone.");
  }
}

TEST_F(PartServer2Test, UndoRefusesWhatWouldBreakTheStock) {
  Add("P1", 10);
  ASSERT_EQ(Receive("P1", 30), S_OK);
  const int32_t receipt = LastMovement("P1");
  ASSERT_EQ(Use("P1", 35), S_OK);
  sink_.events.clear();
  // The stock is 10 + 30 - 35 = 5, so taking back the receipt of 30 would leave -25.
  EXPECT_NE(server_->UndoMovement(receipt), S_OK);
  EXPECT_EQ(ErrorText(), "Movement " + std::to_string(receipt) +
                             " cannot be undone: part P1 has 5 on hand, fewer than the 30 it received.");
  EXPECT_EQ(OnHand("P1"), 5) << "never driven negative";
  EXPECT_TRUE(sink_.events.empty());

  BStr b = BStr::FromAnsi("P1");
  ASSERT_EQ(server_->ModifyPart(b.get(), FieldArray({fnDescription}).Raw(), VariantArray({OleVariant("one")}).Raw()),
            S_OK);
  const int32_t first = LastMovement("P1");
  ASSERT_EQ(server_->ModifyPart(b.get(), FieldArray({fnDescription}).Raw(), VariantArray({OleVariant("two")}).Raw()),
            S_OK);
  // The first change went from "desc" to "one", but the part now says "two". Putting "desc" back
  // would silently lose the later change.
  EXPECT_NE(server_->UndoMovement(first), S_OK);
  EXPECT_EQ(ErrorText(), "Movement " + std::to_string(first) +
                             " cannot be undone: the Description of part P1 has changed since.");
  EXPECT_NE(server_->UndoMovement(9999), S_OK);
  EXPECT_EQ(ErrorText(), "There is no movement 9999.");
}

TEST_F(PartServer2Test, ImportAddsAndUpdatesInOneUnitAndTellsEachChangedPartOnce) {
  Add("P1", 10);
  Add("P9", 1);
  sink_.events.clear();
  // The import names neither price nor reorder level, so the new part N1 gets 0 for both, while P1
  // is written only where a value differs: its description is the same and its stock goes from 10
  // to 12.
  OleVariant fields = FieldArray({fnPartNumber, fnDescription, fnOnHand});
  OleVariant rows = VariantArray({VariantArray({OleVariant("P1"), OleVariant("desc"), OleVariant(int32_t{12})}),
                                  VariantArray({OleVariant("N1"), OleVariant("new one"), OleVariant(int32_t{4})}),
                                  VariantArray({OleVariant("P9"), OleVariant("desc"), OleVariant(int32_t{1})})});
  ASSERT_EQ(server_->ImportParts(fields.Raw(), rows.Raw()), S_OK) << ErrorText();
  // The events follow the order of the imported rows.
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"OnModify P1 3=12", "OnAdd N1"})) << "P9 did not change";
  EXPECT_EQ(Get("N1"), "[0..4: BSTR 'N1', BSTR 'new one', R8 0, I4 4, I4 0]");
  EXPECT_EQ(History("P1", 1), std::vector<std::string>{"Import ONHAND 10>12"});
}

TEST_F(PartServer2Test, ImportRefusalsNameRowAndFieldAndChangeNothing) {
  Add("P1", 10);
  struct Row {
    const char* name;
    OleVariant fields;
    OleVariant rows;
    const char* message;
  };
  // Row numbers in the messages count from 0. In "bad number" and "too dear" row 0 is good and row
  // 1 fails, which shows that a row already accepted does not stay either.
  const std::vector<Row> cases = {
      {"bad number", FieldArray({fnPartNumber, fnOnHand}),
       VariantArray({VariantArray({OleVariant("N1"), OleVariant(int32_t{1})}),
                     VariantArray({OleVariant("P1"), OleVariant("many")})}),
       "Row 1, field OnHand: Invalid variant type conversion"},
      {"twice", FieldArray({fnPartNumber}),
       VariantArray({VariantArray({OleVariant("N1")}), VariantArray({OleVariant("N1")})}),
       "Row 1, field PartNumber: part number N1 is also in row 0."},
      {"no number", FieldArray({fnOnHand}), VariantArray({VariantArray({OleVariant(int32_t{1})})}),
       "The fields of the import name no PartNumber."},
      {"too dear", FieldArray({fnPartNumber, fnUnitPrice}),
       VariantArray({VariantArray({OleVariant("N1"), OleVariant(1.0)}),
                     VariantArray({OleVariant("N2"), OleVariant(1e30)})}),
       "Row 1: Value 1e+30 does not fit field 'UNITPRICE' (N(19,4))"},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    sink_.events.clear();
    EXPECT_NE(server_->ImportParts(row.fields.Raw(), row.rows.Raw()), S_OK);
    // Only the start of the text is compared, as long as the expected message, so a message may go
    // on after it.
    EXPECT_EQ(ErrorText().substr(0, std::string(row.message).size()), row.message);
    EXPECT_EQ(Get("N1"), "none") << "all or nothing";
    EXPECT_EQ(OnHand("P1"), 10);
    EXPECT_TRUE(sink_.events.empty());
    // The five rows are those of the Add at the top, one for each field.
    EXPECT_EQ(History("").size(), 5u) << "no movement stays from a refused import";
  }
}

// The scope of the events, set in a settings file of the test's own: with Scope=object a change
// reaches only the sinks of its object; with Scope=table every object's, and a change another
// program made to the table reaches them when the table is compared.
class EventScopeTest : public PartServer2Test {
 public:
  void SetUp() override {
    // Saved before anything changes it. An empty optional means the variable was not set, so
    // TearDown can tell "unset" from "set to nothing".
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    // The base comes first because it provides dir_ and the factory used below.
    PartServer2Test::SetUp();
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    std::filesystem::create_directories(dir_ / "config/vantoro");
    // A second object of the same factory over the same table, with a sink of its own, so the
    // tests can tell which object's sinks hear a change.
    ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IPartServer2, other_.put_void()), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(other_->QueryInterface(IConnectionPointContainer::iid, container.put_void()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID_IPartServerEvents, otherPoint_.put()), S_OK);
    ASSERT_EQ(otherPoint_->Advise(&otherSink_, &otherCookie_), S_OK);
  }
  void TearDown() override {
    if (otherPoint_) otherPoint_->Unadvise(otherCookie_);
    otherPoint_ = nullptr;
    other_ = nullptr;
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    PartServer2Test::TearDown();
    // The router is shared by the whole process and outlives the fixture, so it is reloaded last,
    // once the environment variable is back and both objects are released.
    TEventRouter::Instance().Reload();
  }
  void SetScope(const char* scope) {
    // Opening the stream replaces the whole file, and the temporary closes at the end of the
    // statement, so the setting is on disk before the next server call.
    std::ofstream(dir_ / "config/vantoro/vantoro.conf") << "[Events]\nScope=" << scope << "\n";
  }

  ComPtr<IPartServer2> other_;
  ComPtr<IConnectionPoint> otherPoint_;
  DWORD otherCookie_ = 0;
  RecordingSink otherSink_;
  std::optional<std::string> saved_;
};

TEST_F(EventScopeTest, ObjectScopeTellsOnlyTheChangingObjectsSinks) {
  SetScope("object");
  Add("P1", 10);
  ASSERT_EQ(Receive("P1", 5), S_OK);
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"OnAdd P1", "OnModify P1 3=15"}));
  EXPECT_TRUE(otherSink_.events.empty());
}

TEST_F(EventScopeTest, TableScopeTellsEveryObjectAndWhatAnotherProgramWrote) {
  SetScope("table");
  Add("P1", 10);
  ASSERT_EQ(Receive("P1", 5), S_OK);
  EXPECT_EQ(otherSink_.events, (std::vector<std::string>{"OnAdd P1", "OnModify P1 3=15"}));
  // Another program writes the table file; the comparison the file watch runs finds it.
  {
    // This data module writes to the same directory without going through a server object, so
    // nothing calls Tell and no sink hears of the changes yet. The block closes it before the
    // comparison runs.
    TPartDM program(dir_.string());
    program.UsePart("P1", 3);
    program.AddPart(AllFields(), VariantArray({OleVariant("P2"), OleVariant("x"), OleVariant(1.0),
                                               OleVariant(int32_t{1}), OleVariant(int32_t{0})}));
  }
  sink_.events.clear();
  otherSink_.events.clear();
  // Called directly, so the test need not wait for the file watch. The stock was 15 and the other
  // program used 3, hence 12.
  TEventRouter::Instance().TableChanged();
  const std::vector<std::string> expected = {"OnModify P1 3=12", "OnAdd P2"};
  EXPECT_EQ(sink_.events, expected);
  EXPECT_EQ(otherSink_.events, expected);
  otherSink_.events.clear();
  TEventRouter::Instance().TableChanged();
  EXPECT_TRUE(otherSink_.events.empty()) << "what was told is not told again";
  // Back to the specified rule, without a restart.
  SetScope("object");
  // The setting changed between two calls on living objects, and this receipt already follows it:
  // the other object's sink stays silent.
  ASSERT_EQ(Receive("P1", 1), S_OK);
  EXPECT_TRUE(otherSink_.events.empty());
}

}  // namespace
