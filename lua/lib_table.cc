// The table library: concat, insert, remove, getn, maxn, sort.
#include "lua/charged_buffer.h"
#include "lua/lib.h"
#include "lua/number.h"
#include "lua/vm_internal.h"

namespace lua {
namespace {

int TableConcat(LState* L) {
  LTable* t = L->CheckTable(1);
  std::string sep = L->OptString(2, "");
  int64_t len = t->Len();
  int64_t i = L->OptInt64(3, 1);
  int64_t j = L->OptInt64(4, len);
  if (L->GetTop() == 3 && (i > len || i < 1)) {
    L->PushString("");
    return 1;
  }
  i = std::max<int64_t>(std::min(i, len), 1);
  j = std::min(j, len);
  if (j < i) {
    L->PushString("");
    return 1;
  }
  // The result's room is charged before it is made and the context polled while it grows.
  HeldCharge held(L);
  ChargedBuffer out(L, &held);
  // The result's length is known up to the numbers' texts (24 bytes at most each).
  size_t bound = sep.size() * static_cast<size_t>(j - i);
  for (int64_t k = i; k <= j; k++) {
    LValue v = t->RawGetInt(k);
    bound += v.IsString() ? v.AsString()->size() : 24;
  }
  out.Reserve(bound);
  std::string number;
  for (int64_t k = i; k <= j; k++) {
    LValue v = t->RawGetInt(k);
    if (v.IsString()) {
      out.Append(v.AsString()->view());
    } else if (v.IsNumber()) {
      number.clear();
      AppendNumber(&number, v.AsNumber());
      out.Append(number);
    } else {
      L->RaiseError("invalid value (%s) at index %lld in table for concat", TypeName(v.Type()),
                    static_cast<long long>(k));
    }
    if (k < j) out.Append(sep);
    if ((k & 0xffff) == 0) L->CheckInterrupt();
  }
  held.Release();
  L->Push(NewCharged(L, out.Take()));
  return 1;
}

int TableInsert(LState* L) {
  LTable* t = L->CheckTable(1);
  int n = L->GetTop();
  if (n == 1) L->RaiseErrorText("wrong number of arguments");
  L->CheckTableWritable(t);
  if (n == 2) {
    t->append(L->Get(2));
    return 0;
  }
  int64_t pos = L->CheckInt64(2);
  LValue v = L->CheckAny(3);
  t->insert(pos, v);
  return 0;
}

int TableRemove(LState* L) {
  LTable* t = L->CheckTable(1);
  L->CheckTableWritable(t);
  int64_t pos = L->GetTop() == 1 ? -1 : L->CheckInt64(2);
  L->Push(t->remove(pos));
  return 1;
}

int TableGetN(LState* L) {
  L->PushNumber(static_cast<double>(L->CheckTable(1)->Len()));
  return 1;
}

int TableMaxN(LState* L) {
  L->PushNumber(static_cast<double>(L->CheckTable(1)->MaxN()));
  return 1;
}

// Bottom-up merge sort of a copy of the list: O(n log n) comparisons, and safe whatever the
// comparison answers. Every read lies inside the two runs being merged, so a comparator that
// breaks the ordering rules yields some permutation of the list, never a read past its end;
// and a comparator that raises leaves the table as it was, since only a finished sort is
// written back.
class Sorter {
 public:
  Sorter(LState* L, LFunction* cmp) : L_(L), cmp_(cmp) {}
  bool Less(const LValue& a, const LValue& b) {
    if ((++count_ & 0x3ff) == 0) L_->CheckInterrupt();
    if (cmp_ == nullptr) return LessThanValues(L_, a, b);
    return L_->CallValue(LValue::Object(cmp_), {a, b}).Truthy();
  }
  void Sort(std::vector<LValue>* v, std::vector<LValue>* tmp) {
    size_t n = v->size();
    tmp->resize(n);
    for (size_t width = 1; width < n; width *= 2) {
      for (size_t lo = 0; lo < n; lo += 2 * width) {
        size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
        size_t a = lo, b = mid, k = lo;
        while (a < mid && b < hi) {
          if (Less((*v)[b], (*v)[a])) {
            (*tmp)[k++] = (*v)[b++];
          } else {
            (*tmp)[k++] = (*v)[a++];
          }
        }
        while (a < mid) (*tmp)[k++] = (*v)[a++];
        while (b < hi) (*tmp)[k++] = (*v)[b++];
      }
      v->swap(*tmp);
    }
  }

 private:
  LState* L_;
  LFunction* cmp_;
  uint64_t count_ = 0;
};

int TableSort(LState* L) {
  LTable* t = L->CheckTable(1);
  L->CheckTableWritable(t);
  LFunction* cmp = L->GetTop() > 1 ? L->CheckFunction(2) : nullptr;
  // Slots past the length are nil slots left behind when the last values were cleared
  // (t[#t] = nil): they are not part of the list, and a comparator must never see them.
  // Holes below the length are part of it and reach the comparator as nil.
  std::vector<LValue> values(static_cast<size_t>(t->Len()));
  for (size_t i = 0; i < values.size(); i++) values[i] = t->ArraySlot(i);
  std::vector<LValue> tmp;
  LState::Pin pin1(L, &values);
  LState::Pin pin2(L, &tmp);
  Sorter s(L, cmp);
  s.Sort(&values, &tmp);
  size_t n = std::min(values.size(), t->ArraySize());
  for (size_t i = 0; i < n; i++) t->ArrayData()[i] = values[i];
  return 0;
}

}  // namespace

int OpenTable(LState* L) {
  LValue m = L->RegisterModule("table", {{"concat", TableConcat},
                                         {"insert", TableInsert},
                                         {"remove", TableRemove},
                                         {"getn", TableGetN},
                                         {"maxn", TableMaxN},
                                         {"sort", TableSort}});
  L->Push(m);
  return 1;
}

}  // namespace lua
