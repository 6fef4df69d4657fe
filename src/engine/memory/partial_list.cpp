/*
 * Reads a JSON list through SAX events without building the whole document. Sink follows the depth
 * of each event, passes top-level array elements and their wanted members to a subclass, and
 * switches to a Builder to assemble any value that must be kept whole. PartialSink keeps, for each
 * element, only the named members of object elements. PickSink builds complete elements at given
 * positions and stops the parse once the last one is built. scan_partial and pick_elements each
 * run one parse with a fresh sink.
 */
#include "orlith/engine/memory/partial_list.hpp"

#include <string>
#include <utility>

#include "orlith/core/json_sax.hpp"

namespace orlith::memory {

namespace {

// Builds one value from events (a duplicate key keeps its first place and
// takes the last value, as the interpreter's reader does).
class Builder {
 public:
  // Each object pushes a matching key slot, so keys_ holds one entry per object on stack_ and
  // key() writes the slot of the innermost object.
  void start(bool object) {
    stack_.push_back(object ? json::Value::make_object() : json::Value::make_array());
    if (object) keys_.emplace_back();
  }
  void key(std::string_view k) { keys_.back().assign(k); }
  void add(json::Value v) {
    json::Value& top = stack_.back();
    if (top.is_array())
      top.array_items().push_back(std::move(v));
    else
      top.set(keys_.back(), std::move(v));
  }
  // Closes the innermost container; true when the whole value is complete.
  bool end() {
    // A closed container is added to its parent, so values nest bottom-up and only the outermost
    // container lands in result_.
    json::Value v = std::move(stack_.back());
    stack_.pop_back();
    if (v.is_object()) keys_.pop_back();
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    add(std::move(v));
    return false;
  }
  json::Value take() { return std::move(result_); }

 private:
  // Open containers, outermost first.
  std::vector<json::Value> stack_;
  std::vector<std::string> keys_;
  json::Value result_;
};

// Common position tracking: depth 0 is the top level, elements live at 1.
class Sink {
 public:
  // Limit on a big integer's digit count, with the sign not counted; 0 means no limit.
  std::size_t max_int_digits = 0;

 protected:
  // Called for every value event; `make` builds the value when it is kept.
  template <class Make>
  bool scalar(Make make) {
    // Inside a captured value every scalar goes to the builder, whatever its depth.
    if (capture_) {
      b_.add(make());
      return true;
    }
    return on_scalar(make);
  }
  template <class Make>
  bool on_scalar(Make make);

  bool start(bool object);
  bool end();

  virtual bool element_start(bool object) = 0;     // depth 1 container
  virtual void element_scalar(json::Value v) = 0;  // depth 1 scalar
  virtual bool member_wanted(std::string_view k) = 0;
  virtual void member(std::string&& key, json::Value v) = 0;
  virtual bool whole_element() const = 0;  // capture the element itself
  // True when the sink needs nothing more (the reading then stops early).
  virtual bool finished() const { return false; }

  // Depth of the next event: 0 before the top value opens, 1 inside the top container, 2 inside
  // one of its elements.
  int depth_ = 0;
  bool top_array_ = false;
  json::Kind top_ = json::Kind::Null;
  // Set while inside an object element of the top array, and cleared when that element closes.
  bool in_object_element_ = false;
  // The last key at depth 2 was wanted, so its value is kept; it is cleared once that value is
  // taken.
  bool want_value_ = false;
  // Events go to b_ until the captured value closes; capture_element_ tells whether that value is
  // a whole element or a member value.
  bool capture_ = false;
  bool capture_element_ = false;
  std::string key_;
  Builder b_;

 public:
  virtual ~Sink() = default;
  bool key(std::string_view k, json::StrKind) {
    if (capture_) {
      b_.key(k);
      return true;
    }
    // Only keys directly inside an object element are matched, because deeper keys belong to
    // values that are dropped or captured.
    if (depth_ == 2 && in_object_element_) {
      want_value_ = member_wanted(k);
      if (want_value_) key_.assign(k);
    }
    return true;
  }
  bool null_value() {
    // A false return stops parse_sax, so a sink that reports finished ends the reading after the
    // event that completed it.
    return scalar([] { return json::Value(); }) && !finished();
  }
  bool bool_value(bool v) {
    return scalar([v] { return json::Value::boolean(v); }) && !finished();
  }
  bool int_value(int64_t i) {
    return scalar([i] { return json::Value::integer(i); }) && !finished();
  }
  bool big_int_value(std::string_view d) {
    // For "-12345", digits is 5 because the sign is not counted.
    std::size_t digits = d.size() - (d.size() && d[0] == '-' ? 1 : 0);
    if (max_int_digits != 0 && digits > max_int_digits) return false;  // left to the full reader
    return scalar([d] { return json::Value::big_integer(std::string(d)); }) && !finished();
  }
  bool float_value(double v) {
    return scalar([v] { return json::Value::floating(v); }) && !finished();
  }
  bool string_value(std::string_view s, json::StrKind) {
    return scalar([s] { return json::Value::string(std::string(s)); }) && !finished();
  }
  bool start_array() { return start(false) && !finished(); }
  bool start_object() { return start(true) && !finished(); }
  bool end_array() { return end() && !finished(); }
  bool end_object() { return end() && !finished(); }
  json::Kind top() const { return top_; }
};

template <class Make>
bool Sink::on_scalar(Make make) {
  if (depth_ == 0) {
    // A scalar top value is recorded only by its kind, and nothing is kept.
    top_ = make().kind();
    return true;
  }
  if (depth_ == 1 && top_array_) {
    element_scalar(make());
    return true;
  }
  // Members of array elements and scalars deeper than depth 2 are dropped.
  if (depth_ == 2 && in_object_element_ && want_value_) {
    member(std::move(key_), make());
    want_value_ = false;
  }
  return true;
}

bool Sink::start(bool object) {
  if (capture_) {
    b_.start(object);
    ++depth_;
    return true;
  }
  if (depth_ == 0) {
    top_ = object ? json::Kind::Object : json::Kind::Array;
    top_array_ = !object;
  } else if (depth_ == 1 && top_array_) {
    in_object_element_ = object;
    // A whole element is built by b_ and later delivered through element_scalar, the same way a
    // scalar is.
    if (whole_element()) {
      capture_ = capture_element_ = true;
      b_.start(object);
    } else {
      element_start(object);
    }
  } else if (depth_ == 2 && in_object_element_ && want_value_) {
    capture_ = true;
    capture_element_ = false;
    b_.start(object);
    want_value_ = false;
  }
  // Counted even for containers that are not kept, so that end() restores the depth on every
  // close.
  ++depth_;
  return true;
}

bool Sink::end() {
  --depth_;
  // Decrementing first gives depth_ the parent's depth; b_.end reports when the captured value's
  // outermost container closes.
  if (capture_ && b_.end()) {
    capture_ = false;
    if (capture_element_)
      element_scalar(b_.take());
    else
      member(std::move(key_), b_.take());
  }
  // Back at depth 1 the element has closed, so no key matches until the next object element opens.
  if (depth_ == 1) in_object_element_ = false;
  return true;
}

// Keeps the wanted members of every element.
class PartialSink final : public Sink {
 public:
  PartialSink(std::initializer_list<std::string_view> keys, PartialList& out) : keys_(keys), out_(out) {}

 private:
  bool element_start(bool object) override {
    // A container element starts empty; an array element stays empty, and an object element gains
    // its wanted members.
    out_.elements.push_back(object ? json::Value::make_object() : json::Value::make_array());
    return true;
  }
  void element_scalar(json::Value v) override { out_.elements.push_back(std::move(v)); }
  bool member_wanted(std::string_view k) override {
    for (auto w : keys_)
      if (w == k) return true;
    return false;
  }
  void member(std::string&& key, json::Value v) override {
    // Members always land in the latest element, which is the one still open.
    out_.elements.back().set(std::move(key), std::move(v));
  }
  bool whole_element() const override { return false; }

  std::initializer_list<std::string_view> keys_;
  PartialList& out_;
};

// Builds the elements at the given positions whole.
class PickSink final : public Sink {
 public:
  PickSink(const std::vector<std::size_t>& positions, std::vector<json::Value>& out)
      : pos_(positions), out_(out) {}

 private:
  // Positions are matched in order against a running element index, so a duplicate or out-of-order
  // position is never met and the parse then runs to the end.
  bool wanted_now() const { return next_ < pos_.size() && pos_[next_] == index_; }
  bool element_start(bool) override {
    // A container that is not wanted is skipped but still counted as one element.
    ++index_;
    return true;
  }
  void element_scalar(json::Value v) override {
    if (wanted_now()) {
      out_.push_back(std::move(v));
      ++next_;
    }
    // With positions {1,3} on [a,{…},c,[…]], index 0 is passed, element 1 is built whole and kept,
    // element 2 is passed, and element 3 is kept; finished() then stops the parse.
    ++index_;
  }
  bool member_wanted(std::string_view) override { return false; }
  void member(std::string&&, json::Value) override {}
  bool whole_element() const override { return wanted_now(); }
  bool finished() const override { return next_ >= pos_.size(); }

  const std::vector<std::size_t>& pos_;
  std::vector<json::Value>& out_;
  std::size_t next_ = 0;
  std::size_t index_ = 0;
};

}  // namespace

bool scan_partial(std::string_view bytes, std::initializer_list<std::string_view> keys,
                  const ReadLimits& limits, PartialList& out) {
  out.elements.clear();
  PartialSink sink(keys, out);
  sink.max_int_digits = limits.max_int_digits;
  json::ParseError err;
  // On parse failure, including a big integer over the limit, no partial elements are left in out.
  if (!json::parse_sax(bytes, sink, err, limits.max_depth)) {
    out.elements.clear();
    return false;
  }
  out.top = sink.top();
  // Elements are only gathered under a top array, so any other top value gives an empty list.
  if (out.top != json::Kind::Array) out.elements.clear();
  return true;
}

std::vector<json::Value> pick_elements(std::string_view bytes, const std::vector<std::size_t>& positions) {
  std::vector<json::Value> out;
  // With no positions, nothing is parsed.
  if (positions.empty()) return out;
  out.reserve(positions.size());
  PickSink sink(positions, out);
  json::ParseError err;
  // The result is ignored, so elements built before a parse error or an early stop are returned as
  // they are.
  json::parse_sax(bytes, sink, err);  // stops once the last one is built
  return out;
}

}  // namespace orlith::memory
