// XML property lists: the on-disk format of bundle information lists (Info.plist), of the information list embedded
// in libraries and disk images, and of the disk-image tool's "info -plist" output.
//
// A value is a tree of dictionaries (keys kept in document order), arrays and scalars. Parsing and writing use
// libxml2. Values are plain data: copy them freely; no function here keeps state, so any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class PlistValue {
 public:
  enum class Kind { kString, kInteger, kReal, kBoolean, kDate, kData, kArray, kDictionary };
  using Array = std::vector<PlistValue>;
  using Dictionary = std::vector<std::pair<std::string, PlistValue>>;  // document order, unique keys

  PlistValue() : kind_(Kind::kString) {}
  static PlistValue String(std::string text);
  static PlistValue Integer(int64_t value);
  static PlistValue Real(double value);
  static PlistValue Boolean(bool value);
  static PlistValue Date(std::string iso8601);
  static PlistValue Data(std::string bytes);
  static PlistValue MakeArray(Array items = {});
  static PlistValue MakeDictionary(Dictionary entries = {});

  Kind kind() const { return kind_; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsDictionary() const { return kind_ == Kind::kDictionary; }

  // Scalars: the text of strings and dates, the raw bytes of data.
  const std::string& text() const { return text_; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }
  bool boolean() const { return integer_ != 0; }

  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Dictionary& dictionary() const { return dictionary_; }

  // Dictionary lookup; nullptr when this is no dictionary or the key is absent.
  const PlistValue* Find(const std::string& key) const;
  // The string value of a key, when this is a dictionary holding a string there.
  std::optional<std::string> FindString(const std::string& key) const;
  // Sets a key of a dictionary (replacing an earlier value in place).
  void Set(const std::string& key, PlistValue value);
  void Append(PlistValue value) { array_.push_back(std::move(value)); }

 private:
  Kind kind_;
  std::string text_;
  int64_t integer_ = 0;
  double real_ = 0;
  Array array_;
  Dictionary dictionary_;
};

// The deepest nesting of values (the top value at 0) that the reader takes and the writer writes: well within the
// XML parser's own limit on element depth, so whatever the writer writes, the reader reads.
inline constexpr int kMaxPropertyListDepth = 128;

// Parses an XML property list. nullopt on malformed XML, an unknown element or values nested too deep.
std::optional<PlistValue> ParsePropertyList(const std::string& xml);
std::optional<PlistValue> ReadPropertyListFile(const std::string& path);

// Serialises a value as a complete XML property-list document (UTF-8, tab-indented); nullopt for values nested
// deeper than the reader takes, so nothing is written that could not be read back.
std::optional<std::string> WritePropertyList(const PlistValue& value);

}  // namespace platform
