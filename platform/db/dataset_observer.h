// The change notification of a dataset: what data-aware views (a grid's model, a data source)
// subscribe to so they learn of new rows, deleted rows, changed values and the moves of the
// current row.
//
// Rows are counted by position among the visible (not deleted) rows, 0 to RowCount() - 1, in
// table order. Structural notifications come in pairs around the change, so a view can tell its
// own listeners before and after: between the two calls of a pair the dataset must not be
// changed or moved by the observer. Reading the dataset is allowed in every notification.
//
// Threads and lifetime: notifications are made on the dataset's thread, synchronously, after the
// dataset has released its file locks. An observer must unsubscribe before it is destroyed; a
// dataset that is destroyed first calls DataSetDestroyed on each observer still subscribed, and
// never calls it again afterwards; a data source that is destroyed first likewise calls
// DataSourceDestroyed on the views still subscribed to it.
#pragma once

class TTable;
class TDataSource;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

class TDataSetObserver {
 public:
  virtual ~TDataSetObserver() = default;

  // Rows first..last (inclusive) are about to appear / have appeared.
  virtual void RowsAboutToBeInserted(int first, int last) {}
  virtual void RowsInserted(int first, int last) {}
  // Rows first..last (inclusive) are about to go / have gone.
  virtual void RowsAboutToBeRemoved(int first, int last) {}
  virtual void RowsRemoved(int first, int last) {}
  // The values of one row changed.
  virtual void RowChanged(int row) {}
  // The whole content may have changed (opened, closed, or changed by another program): forget
  // everything read so far.
  virtual void AboutToReset() {}
  virtual void Reset() {}
  // The current row moved; -1 when there is none (closed or empty).
  virtual void CurrentRowChanged(int row) {}
  virtual void StateChanged(TDataSetState state) {}
  virtual void DataSetDestroyed(TTable* dataSet) {}
  // The data source this view subscribed to is going; the view must forget it without calling it.
  virtual void DataSourceDestroyed(TDataSource* source) {}
};
