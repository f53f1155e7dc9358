// A program for the engine's process tests: one table operation in a process of its own, so a
// test can kill it at a chosen system call (strace's fault injection) or count its system calls.
//   table_probe DIR post append|change|delete   one post on Parts.dbf in DIR (rows P0, P1, P2):
//                                                appends P9, sets P1's ONHAND to 77, deletes P1
//   table_probe DIR calls N                      one change of the last row, then N lookups of
//                                                it, then N changes of it; each of these two
//                                                phases starts with one getppid call, which marks
//                                                it in a trace
// Exit status: 0 done, 2 a row was not found, 3 an error (its message on standard error).
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/db/database.h"
#include "platform/db/table.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: table_probe DIR post append|change|delete | DIR calls N\n");
    return 3;
  }
  const std::string what = argv[2], arg = argv[3];
  try {
    TDatabase db;
    db.SetDatabaseName("Probe");
    db.SetParam("PATH", argv[1]);
    TTable table;
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
    table.Open();
    if (what == "post") {
      if (arg == "append") {
        table.Append();
        table.FieldByName("PARTNO").SetAsString("P9");
        table.FieldByName("ONHAND").SetAsInteger(9);
        table.Post();
        return 0;
      }
      if (!table.Locate("PARTNO", "P1")) return 2;
      if (arg == "delete") {
        table.Delete();
        return 0;
      }
      table.Edit();
      table.FieldByName("ONHAND").SetAsInteger(77);
      table.Post();
      return 0;
    }
    const int n = std::atoi(arg.c_str());
    table.Last();
    const std::string last = table.FieldByName("PARTNO").AsString();
    // A first post outside the phases: the C library reads the time zone once.
    table.Edit();
    table.Post();
    syscall(SYS_getppid);
    for (int i = 0; i < n; ++i)
      if (!table.Locate("PARTNO", last)) return 2;
    syscall(SYS_getppid);
    for (int i = 0; i < n; ++i) {
      if (!table.Locate("PARTNO", last)) return 2;
      table.Edit();
      table.FieldByName("ONHAND").SetAsInteger(i);
      table.Post();
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}
