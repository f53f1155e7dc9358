/*
 * Stands between one table and the views that show it. The source observes the table and repeats
 * its row, reset, position and state notifications to its own observers with the same arguments.
 * When the table is exchanged or destroyed, the source makes the notifications itself: a reset
 * pair around the change of dataSet_, then the state and the current row.
 */
#include "platform/db/data_source.h"

#include "platform/db/table.h"

// No view can be subscribed yet, so this only subscribes to the table; a null table equals the
// initial dataSet_ and returns at once.
TDataSource::TDataSource(TTable* dataSet) { SetDataSet(dataSet); }

TDataSource::~TDataSource() {
  // Views still bound to this source must not call it once it is gone.
  observers_.ForEach([this](TDataSetObserver* o) { o->DataSourceDestroyed(this); });
  // A table that lives on would otherwise keep calling a destroyed source.
  if (dataSet_) dataSet_->Unsubscribe(this);
}

void TDataSource::SetDataSet(TTable* dataSet) {
  if (dataSet == dataSet_) return;
  // Sent while DataSet() still gives the old table; Reset follows only once the new one is in
  // place, because views may read during either call.
  observers_.ForEach([](TDataSetObserver* o) { o->AboutToReset(); });
  if (dataSet_) dataSet_->Unsubscribe(this);
  dataSet_ = dataSet;
  if (dataSet_) dataSet_->Subscribe(this);
  observers_.ForEach([](TDataSetObserver* o) { o->Reset(); });
  const TDataSetState state = State();
  const int row = dataSet_ ? dataSet_->CurrentRow() : -1;
  observers_.ForEach([state](TDataSetObserver* o) { o->StateChanged(state); });
  observers_.ForEach([row](TDataSetObserver* o) { o->CurrentRowChanged(row); });
}

TDataSetState TDataSource::State() const { return dataSet_ ? dataSet_->State() : TDataSetState::dsInactive; }

void TDataSource::RowsAboutToBeInserted(int first, int last) {
  observers_.ForEach([=](TDataSetObserver* o) { o->RowsAboutToBeInserted(first, last); });
}
void TDataSource::RowsInserted(int first, int last) {
  observers_.ForEach([=](TDataSetObserver* o) { o->RowsInserted(first, last); });
}
void TDataSource::RowsAboutToBeRemoved(int first, int last) {
  observers_.ForEach([=](TDataSetObserver* o) { o->RowsAboutToBeRemoved(first, last); });
}
void TDataSource::RowsRemoved(int first, int last) {
  observers_.ForEach([=](TDataSetObserver* o) { o->RowsRemoved(first, last); });
}
void TDataSource::RowChanged(int row) {
  observers_.ForEach([=](TDataSetObserver* o) { o->RowChanged(row); });
}
void TDataSource::AboutToReset() {
  observers_.ForEach([](TDataSetObserver* o) { o->AboutToReset(); });
}
void TDataSource::Reset() {
  observers_.ForEach([](TDataSetObserver* o) { o->Reset(); });
}
void TDataSource::CurrentRowChanged(int row) {
  observers_.ForEach([=](TDataSetObserver* o) { o->CurrentRowChanged(row); });
}
void TDataSource::StateChanged(TDataSetState state) {
  observers_.ForEach([=](TDataSetObserver* o) { o->StateChanged(state); });
}
void TDataSource::DataSetDestroyed(TTable* dataSet) {
  if (dataSet != dataSet_) return;
  observers_.ForEach([](TDataSetObserver* o) { o->AboutToReset(); });
  // There is no Unsubscribe, as the table is already going. The pointer is cleared before Reset so
  // that a view asking for State() gets dsInactive.
  dataSet_ = nullptr;
  observers_.ForEach([](TDataSetObserver* o) { o->Reset(); });
  observers_.ForEach([](TDataSetObserver* o) { o->StateChanged(TDataSetState::dsInactive); });
  observers_.ForEach([](TDataSetObserver* o) { o->CurrentRowChanged(-1); });
}
