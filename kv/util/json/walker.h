// The path walker: finds the positions a PathExpression selects in a document and hands each,
// as a Node, to a visitor. The walk starts from the holder object (the object whose only member
// "$" holds the document), so that the root itself has a parent a visitor can change.
//
// Member and index fragments that cannot be followed are errors, except below a descendant
// fragment (lenient mode), where they are skipped. In whole-selector mode a wildcard, slice,
// union or filter that ends the path is not expanded: the visitor gets one node whose Frag is
// the selector itself and whose Parent is the container it applies to. Slices are inclusive at
// both ends here and select nothing when either end lies beyond the array.
//
// A visitor may replace or remove the member or element of the node it was given (through its
// Parent); the walk then goes on with the remaining siblings. The walker keeps no state between
// calls; the caller holds the document's lock for the walk.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/util/json/path.h"
#include "kv/util/json/value.h"

namespace kv::util::json {

// One position found by the walker. The holder node has no Parent and no fragment; the
// document root is the node whose Parent is the holder node (its Frag is the member "$").
struct Node {
  PathFragment Frag;
  Value* value = nullptr;  // none when the member does not exist
  bool Found = false;
  std::shared_ptr<const Node> Parent;

  bool IsHolder() const { return Parent == nullptr; }
  bool IsRoot() const { return Parent != nullptr && Parent->Parent == nullptr; }

  // The concrete path of the node (root, members, indexes) and its byte form.
  PathExpression PathAsExpression() const;
  std::string Path() const;
  std::string PathWithChild(std::string_view key) const;
  std::string PathWithIndex(int64_t index) const;
};

using Visitor = std::function<base::Status(const Node&)>;

// Walks `expr` (its first fragment stands for the root and is not examined) over `holder`.
// The first error, of the walk or of the visitor, ends the walk and is returned.
base::Status VisitPath(const PathExpression& expr, Value& holder, const Visitor& visit,
                       bool whole_selector = false);

// A holder object for a document.
Value MakeHolder(Value document);

// The positions a deletion removes for a slice fragment over an array of n elements: a negative
// start or end counts from the end (raised to 0 when still negative), the end is excluded and
// lowered to n, and the step (1 when not written) must be at least 1 (else nothing). This is
// the reading JSON.GET gives the same slice.
std::vector<size_t> SliceDeletePositions(const PathFragment& slice, size_t n);

}  // namespace kv::util::json
