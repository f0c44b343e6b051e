/*
 * Turns values, calls and answers into bytes and back. Encoding goes through put, which writes a
 * tag and then the content, calling itself for list and map members. Decoding goes through Reader,
 * which keeps one position in the input and moves it forward as values are read. A call is two
 * values back to back, name then argument; an answer is a kind byte followed by one value, or by
 * three for an error. The decoders check the size first and accept a message only if it is used up
 * exactly.
 */
#include "windows-host/core/method_codec.h"

#include <bit>
#include <cstring>

namespace vl::winhost {
namespace {

// These numbers are the wire format, shared by put and Reader::value; changing one breaks every
// peer that still uses the old number.
enum Tag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt = 3,
  kDouble = 4,
  kString = 5,
  kBytes = 6,
  kList = 7,
  kMap = 8,
};
enum Envelope : std::uint8_t { kSuccess = 0, kError = 1 };

// Lowest byte first, whatever the machine's own order: 300 is written as 44, 1, 0, 0.
void putU32(Message& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}
void putU64(Message& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

// Text and bytes carry a 32-bit length in bytes, lists a count of elements and maps a count of
// pairs. The text "ab" becomes 5, 2, 0, 0, 0, 'a', 'b'.
void put(Message& out, const Value& v) {
  struct Visitor {
    Message& out;
    void operator()(std::nullptr_t) { out.push_back(kNull); }
    void operator()(bool b) { out.push_back(b ? kTrue : kFalse); }
    void operator()(std::int64_t i) {
      out.push_back(kInt);
      putU64(out, static_cast<std::uint64_t>(i));
    }
    void operator()(double d) {
      out.push_back(kDouble);
      // The bit pattern is sent, not a rounded number, so a double comes back exactly.
      putU64(out, std::bit_cast<std::uint64_t>(d));
    }
    void operator()(const std::string& s) {
      out.push_back(kString);
      putU32(out, static_cast<std::uint32_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    void operator()(const Value::Bytes& b) {
      out.push_back(kBytes);
      putU32(out, static_cast<std::uint32_t>(b.size()));
      out.insert(out.end(), b.begin(), b.end());
    }
    void operator()(const ValueList& l) {
      out.push_back(kList);
      putU32(out, static_cast<std::uint32_t>(l.size()));
      for (const auto& e : l) put(out, e);
    }
    void operator()(const ValueMap& m) {
      out.push_back(kMap);
      putU32(out, static_cast<std::uint32_t>(m.size()));
      // Pairs go out in stored order, key before value, and the reader relies on that order.
      for (const auto& [k, e] : m) {
        put(out, k);
        put(out, e);
      }
    }
  };
  std::visit(Visitor{out}, v.storage());
}

// Reads from a bounded span; every length is checked against what is left before anything is
// allocated, so a forged count cannot make it reserve more than the message holds.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  bool done() const { return pos_ == d_.size(); }
  std::size_t left() const { return d_.size() - pos_; }

  bool byte(std::uint8_t& b) {
    // Like the other reads here, a failed one leaves the position where it was.
    if (left() < 1) return false;
    b = d_[pos_++];
    return true;
  }
  bool u32(std::uint32_t& n) {
    if (left() < 4) return false;
    n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t{d_[pos_ + i]} << (8 * i);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& n) {
    if (left() < 8) return false;
    n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t{d_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return true;
  }
  // Hands out a pointer into the input without copying; it is good only while the input lives, so
  // value() copies from it at once.
  bool bytes(std::size_t n, const std::uint8_t*& p) {
    if (left() < n) return false;
    p = d_.data() + pos_;
    pos_ += n;
    return true;
  }

  // Reads one value with all it contains. After a failure the position may be in the middle of a
  // value, so the callers give up on the whole message.
  bool value(Value& out, int depth) {
    // The top value has depth 0, so 32 nested lists around a null still pass and 33 do not. This
    // also bounds the recursion on hostile input.
    if (depth > kMaxDepth) return false;
    std::uint8_t tag;
    if (!byte(tag)) return false;
    switch (tag) {
      case kNull:
        out = Value();
        return true;
      case kTrue:
      case kFalse:
        out = Value(tag == kTrue);
        return true;
      case kInt: {
        std::uint64_t n;
        if (!u64(n)) return false;
        out = Value(static_cast<std::int64_t>(n));
        return true;
      }
      case kDouble: {
        std::uint64_t n;
        if (!u64(n)) return false;
        out = Value(std::bit_cast<double>(n));
        return true;
      }
      case kString:
      case kBytes: {
        std::uint32_t n;
        const std::uint8_t* p;
        // The length is read before the content, and n is used only if that read succeeded.
        if (!u32(n) || !bytes(n, p)) return false;
        if (tag == kString)
          out = Value(std::string(reinterpret_cast<const char*>(p), n));
        else
          out = Value(Value::Bytes(p, p + n));
        return true;
      }
      case kList: {
        std::uint32_t n;
        if (!u32(n) || n > left()) return false;  // each element takes at least one byte
        // Built aside and moved into out only when complete, so a failing element leaves no
        // partial list there.
        ValueList l;
        l.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          if (!value(l.emplace_back(), depth + 1)) return false;
        }
        out = Value(std::move(l));
        return true;
      }
      case kMap: {
        std::uint32_t n;
        // A pair takes at least two bytes, one tag for the key and one for the value: 5 bytes left
        // allow at most 2 pairs.
        if (!u32(n) || n > left() / 2) return false;
        ValueMap m;
        m.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          auto& [k, e] = m.emplace_back();
          if (!value(k, depth + 1) || !value(e, depth + 1)) return false;
        }
        out = Value(std::move(m));
        return true;
      }
      default:
        return false;
    }
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

}  // namespace

// Scans in order, so the first of several equal keys wins, and keys that are not text are passed
// over. A key holding null gives a pointer to a null value, unlike a missing key. The pointer
// refers into this value and must not outlive it.
const Value* Value::Find(std::string_view key) const {
  const auto* m = Get<ValueMap>();
  if (!m) return nullptr;
  for (const auto& [k, e] : *m) {
    if (const auto* s = k.Get<std::string>(); s && *s == key) return &e;
  }
  return nullptr;
}

Message EncodeValue(const Value& v) {
  Message out;
  put(out, v);
  return out;
}

std::optional<Value> DecodeValue(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxMessageBytes) return std::nullopt;
  Reader r(data);
  Value v;
  // Bytes left over after the value make the message invalid.
  if (!r.value(v, 0) || !r.done()) return std::nullopt;
  return v;
}

Message EncodeMethodCall(const MethodCall& call) {
  Message out;
  put(out, Value(call.method));
  put(out, call.argument);
  return out;
}

std::optional<MethodCall> DecodeMethodCall(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxMessageBytes) return std::nullopt;
  Reader r(data);
  Value name, arg;
  if (!r.value(name, 0) || !r.value(arg, 0) || !r.done()) return std::nullopt;
  const auto* s = name.Get<std::string>();
  // The name may be any well-formed value on the wire, but only text is accepted as a method.
  if (!s) return std::nullopt;
  return MethodCall{*s, std::move(arg)};
}

// NotImplemented matches neither branch, so nothing is written and the message stays empty.
Message EncodeAnswer(const MethodAnswer& answer) {
  Message out;
  if (const auto* v = std::get_if<Value>(&answer)) {
    out.push_back(kSuccess);
    put(out, *v);
  } else if (const auto* e = std::get_if<MethodError>(&answer)) {
    out.push_back(kError);
    put(out, Value(e->code));
    put(out, Value(e->message));
    put(out, e->details);
  }
  return out;
}

std::optional<MethodAnswer> DecodeAnswer(std::span<const std::uint8_t> data) {
  // Must come before the kind is read: it makes sure that the unchecked byte() below has a byte to
  // take.
  if (data.empty()) return MethodAnswer(NotImplemented{});
  if (data.size() > kMaxMessageBytes) return std::nullopt;
  Reader r(data);
  std::uint8_t kind;
  r.byte(kind);
  if (kind == kSuccess) {
    Value v;
    if (!r.value(v, 0) || !r.done()) return std::nullopt;
    return MethodAnswer(std::move(v));
  }
  if (kind != kError) return std::nullopt;
  Value code, message, details;
  // The values are read left to right in the order EncodeAnswer writes them; the first failure
  // stops the rest.
  if (!r.value(code, 0) || !r.value(message, 0) || !r.value(details, 0) || !r.done())
    return std::nullopt;
  const auto* c = code.Get<std::string>();
  const auto* m = message.Get<std::string>();
  // Code and message must be text, while details may be any value, null included.
  if (!c || !m) return std::nullopt;
  return MethodAnswer(MethodError{*c, *m, std::move(details)});
}

}  // namespace vl::winhost
