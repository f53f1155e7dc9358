// TDataSource: the link between a dataset and the data-aware views that show it. Views subscribe
// to the source, not to the table, so the table behind a view can be exchanged (or be absent)
// without the view noticing more than a reset.
//
// Threads and lifetime: owned by its form, used on the table's thread. It subscribes to its
// dataset while it has one and lets go of it when either is destroyed; its own observers follow
// the rules of dataset_observer.h.
#pragma once

#include "platform/db/dataset_observer.h"
#include "platform/db/observer_list.h"

class TDataSource : private TDataSetObserver {
 public:
  explicit TDataSource(TTable* dataSet = nullptr);
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;
  ~TDataSource() override;

  // Changing the dataset resets every subscribed view.
  void SetDataSet(TTable* dataSet);
  TTable* DataSet() const { return dataSet_; }
  TDataSetState State() const;

  void Subscribe(TDataSetObserver* observer) { observers_.Add(observer); }
  void Unsubscribe(TDataSetObserver* observer) { observers_.Remove(observer); }

 private:
  // TDataSetObserver: everything is passed on to the subscribed views.
  void RowsAboutToBeInserted(int first, int last) override;
  void RowsInserted(int first, int last) override;
  void RowsAboutToBeRemoved(int first, int last) override;
  void RowsRemoved(int first, int last) override;
  void RowChanged(int row) override;
  void AboutToReset() override;
  void Reset() override;
  void CurrentRowChanged(int row) override;
  void StateChanged(TDataSetState state) override;
  void DataSetDestroyed(TTable* dataSet) override;

  TTable* dataSet_ = nullptr;
  ObserverList<TDataSetObserver> observers_;
};
