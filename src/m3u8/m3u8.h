// Playlist records: master and media playlists, the media playlist's segment
// ring, and what hangs off playlists and segments (keys, maps, date ranges,
// cues, Widevine values, IPTV attributes, custom tags).
//
// Records are shared: a playlist's default key may be the very record the
// decoder kept, and whether a segment's key is that same record (identity,
// not equality) decides whether the encoder writes it again. Text fields hold
// bytes as read; an empty string means "not set".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "m3u8/datetime.h"

namespace hls::m3u8 {

enum class PlaylistKind : uint32_t { Unknown = 0, Master = 1, Media = 2 };
enum class MediaType : uint32_t { None = 0, Event = 1, VOD = 2 };
// Attributes: "#EXT-SCTE35:CUE=...,ID=...,TIME=...". CueTags: the
// "#EXT-OATCLS-SCTE35:" / "#EXT-X-CUE-OUT" / "-CUE-OUT-CONT:" / "-CUE-IN" family.
enum class SCTE35Syntax : uint32_t { Attributes = 0, CueTags = 1 };
enum class SCTE35CueType : uint32_t { Start = 0, Mid = 1, End = 2 };

// Errors of the model's editing operations. Each is one value; compare with
// err.Is(ErrPlaylistFull()).
const Error& ErrPlaylistFull();   // "playlist is full"
const Error& ErrPlaylistEmpty();  // "playlist is empty"
const Error& ErrWinSize();        // "capacity must be greater than winsize or equal"
const Error& ErrDateRangeID();    // "DateRange ID"

// Name/value attributes (IPTV "tvg-..." and friends, date-range client
// attributes). Kept in first-seen order so that output is stable; setting an
// existing name replaces its value in place.
class AttrMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Set(std::string_view name, std::string_view value);
  // Appends without looking for the name: for callers that know it is new.
  void Add(std::string_view name, std::string_view value) { entries_.emplace_back(name, value); }
  const std::string* Get(std::string_view name) const;
  bool Erase(std::string_view name);
  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  void clear() noexcept { entries_.clear(); }

  // name="value" pairs joined by single spaces; values quoted with backslash
  // escapes (a quote or backslash gets a backslash, control characters their
  // letter or hex escapes). Empty map: "".
  std::string String() const;
  void AppendString(std::string& out) const;

  friend bool operator==(const AttrMap&, const AttrMap&) = default;

 private:
  std::vector<Entry> entries_;
};
using TVGParams = AttrMap;
using INFParams = AttrMap;

struct Key {
  std::string Method;
  std::string URI;
  std::string IV;
  std::string Keyformat;
  std::string Keyformatversions;
  friend bool operator==(const Key&, const Key&) = default;
};

struct Map {
  std::string URI;
  int64_t Limit = 0;  // byte-range length; 0 or less: no byte range
  int64_t Offset = 0;
  friend bool operator==(const Map&, const Map&) = default;
};

struct DateRange {
  std::string ID;
  std::string Class;
  DateTime StartDate;
  DateTime EndDate;
  double Duration = 0;
  double PlannedDuration = 0;
  AttrMap X;  // client attributes, names beginning "X-"
  std::string SCTE35Cmd;
  std::string SCTE35In;
  std::string SCTE35Out;
  std::string EndOnNext;
};

struct SCTE {
  SCTE35Syntax Syntax = SCTE35Syntax::Attributes;
  SCTE35CueType CueType = SCTE35CueType::Start;
  std::string Cue;
  std::string ID;
  double Time = 0;
  double Elapsed = 0;
};

// Widevine header values; 0 or empty means not set.
struct WV {
  uint64_t AudioChannels = 0;
  uint64_t AudioFormat = 0;
  uint64_t AudioProfileIDC = 0;
  uint64_t AudioSampleSize = 0;
  uint64_t AudioSamplingFrequency = 0;
  std::string CypherVersion;
  std::string ECM;
  uint64_t VideoFormat = 0;
  uint64_t VideoFrameRate = 0;
  uint64_t VideoLevelIDC = 0;
  uint64_t VideoProfileIDC = 0;
  std::string VideoResolution;
  std::string VideoSAR;
};

// A caller-defined tag value.
class CustomTag {
 public:
  virtual ~CustomTag() = default;
  // The tag's text, or nullopt to write nothing.
  virtual std::optional<std::string> Encode() const = 0;
  virtual std::string String() const = 0;
  // The line prefix of the tag (its name with the colon, if any).
  virtual std::string TagName() const = 0;
};
using CustomMap = std::map<std::string, std::shared_ptr<CustomTag>, std::less<>>;

// A caller-defined tag parser, consulted for every line that begins with
// its TagName.
class CustomDecoder {
 public:
  virtual ~CustomDecoder() = default;
  virtual std::pair<std::shared_ptr<CustomTag>, Error> Decode(std::string_view line) = 0;
  // True: the tag belongs to the next segment; false: to the playlist.
  virtual bool SegmentTag() const = 0;
  virtual std::string TagName() const = 0;
};
using CustomDecoders = std::vector<std::shared_ptr<CustomDecoder>>;

struct MediaSegment {
  uint64_t SeqId = 0;
  std::string Title;
  std::string URI;
  double Duration = 0;
  int64_t Limit = 0;  // byte-range length; 0 or less: none
  int64_t Offset = 0;
  std::shared_ptr<m3u8::Key> Key;  // key that starts applying here
  // Keys of other key formats that start applying together with Key (one
  // per DRM system), in the order written.
  std::vector<std::shared_ptr<m3u8::Key>> OtherKeys;
  std::shared_ptr<m3u8::Map> Map;
  bool Discontinuity = false;
  std::vector<std::shared_ptr<m3u8::DateRange>> DateRange;
  std::shared_ptr<m3u8::SCTE> SCTE;
  DateTime ProgramDateTime;
  std::optional<CustomMap> Custom;
  TVGParams TVG;     // EXTINF attributes named "tvg-..." / "x-tvg-..."
  INFParams Params;  // the other EXTINF attributes
};

struct Alternative {
  std::string GroupId;
  std::string URI;
  std::string Type;
  std::string Language;
  std::string Name;
  bool Default = false;
  std::string Autoselect;
  std::string Forced;
  std::string Characteristics;
  std::string Subtitles;
  std::string InstreamId;
  std::string Channels;
};

struct VariantParams {
  uint32_t ProgramId = 0;
  uint32_t Bandwidth = 0;
  uint32_t AverageBandwidth = 0;
  std::string Codecs;
  std::string Resolution;
  std::string Audio;
  std::string Video;
  std::string Subtitles;
  std::string Captions;
  std::string Name;
  bool Iframe = false;  // an EXT-X-I-FRAME-STREAM-INF variant
  std::string VideoRange;
  std::string HDCPLevel;
  double FrameRate = 0;
  // Renditions written just before this variant.
  std::vector<std::shared_ptr<Alternative>> Alternatives;
};

class MediaPlaylist;

struct Variant : VariantParams {
  std::string URI;
  std::shared_ptr<MediaPlaylist> Chunklist;  // caller's; the codec ignores it
};

// Encoded text with a read position. Reading consumes it; once it is fully
// read (or reset) the next Encode writes the playlist afresh.
class Buffer final : public io::Reader {
 public:
  std::string_view Bytes() const noexcept { return std::string_view(data_).substr(pos_); }
  size_t Len() const noexcept { return data_.size() - pos_; }
  bool Empty() const noexcept { return pos_ >= data_.size(); }
  void Reset() noexcept {
    data_.clear();
    pos_ = 0;
  }
  io::ReadResult Read(char* p, size_t n) override;
  // Writing side, for the encoder.
  std::string& Raw() noexcept { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// What both playlist kinds offer.
class Playlist {
 public:
  virtual ~Playlist() = default;
  // Decodes text into this playlist (added to what it holds).
  virtual Error Decode(std::string_view data, bool strict) = 0;
  // Reads the stream to its end, then decodes; a read failure decodes nothing.
  virtual Error DecodeFrom(io::Reader& input, bool strict) = 0;
  // The cached text, encoded first when the cache holds no unread text.
  virtual Buffer& Encode() = 0;
  // The unread text of Encode()'s buffer, without consuming it.
  virtual std::string String() = 0;
  virtual Playlist& WithCustomDecoders(CustomDecoders decoders) = 0;
};

class MasterPlaylist final : public Playlist {
 public:
  std::vector<std::shared_ptr<Variant>> Variants;
  std::string Args;  // query appended to every variant URI on output
  std::optional<CustomMap> Custom;
  TVGParams Params;  // attributes of the "#EXTM3U" line

  MasterPlaylist() = default;

  void Append(std::string uri, std::shared_ptr<MediaPlaylist> chunklist, const VariantParams& params);
  void ResetCache() noexcept { buf_.Reset(); }
  void SetCustomTag(std::shared_ptr<CustomTag> tag);
  uint8_t Version() const noexcept { return ver_; }
  void SetVersion(uint8_t v) noexcept { ver_ = v; }
  bool IndependentSegments() const noexcept { return independentSegments_; }
  void SetIndependentSegments(bool b) noexcept { independentSegments_ = b; }
  const CustomDecoders& GetCustomDecoders() const noexcept { return customDecoders_; }

  Error Decode(std::string_view data, bool strict) override;
  Error DecodeFrom(io::Reader& input, bool strict) override;
  Buffer& Encode() override;
  std::string String() override;
  MasterPlaylist& WithCustomDecoders(CustomDecoders decoders) override;

 private:
  friend struct MasterAccess;
  Buffer buf_;
  uint8_t ver_ = 3;
  bool independentSegments_ = false;
  CustomDecoders customDecoders_;
};

std::shared_ptr<MasterPlaylist> NewMasterPlaylist();

using SegmentOption = std::function<void(MediaSegment&)>;
SegmentOption MediaSegmentTVG(TVGParams tvg);
SegmentOption MediaSegmentINF(INFParams params);

class MediaPlaylist final : public Playlist {
 public:
  double TargetDuration = 0;
  uint64_t SeqNo = 0;  // sequence number of the segment at head
  // Ring storage: exactly Capacity() cells, each empty or holding a segment.
  std::vector<std::shared_ptr<MediaSegment>> Segments;
  std::string Args;  // query appended to every segment URI on output
  bool Iframe = false;
  bool Closed = false;
  m3u8::MediaType MediaType = m3u8::MediaType::None;
  uint64_t DiscontinuitySeq = 0;
  double StartTime = 0;
  bool StartTimePrecise = false;
  std::shared_ptr<m3u8::Key> Key;  // default key, written in the header
  std::shared_ptr<m3u8::Map> Map;  // default initialization section
  std::shared_ptr<m3u8::WV> WV;
  std::optional<CustomMap> Custom;
  TVGParams Params;  // attributes of the "#EXTM3U" line

  // Use NewMediaPlaylist; this makes a playlist with no cells.
  MediaPlaylist() = default;

  // Segments, in playlist order.
  Error Append(std::string uri, double duration, std::string title,
               std::initializer_list<SegmentOption> options = {});
  Error AppendSegment(std::shared_ptr<MediaSegment> segment);
  Error Remove();
  void Slide(std::string uri, double duration, std::string title);
  void ResetCache() noexcept { buf_.Reset(); }
  uint32_t Count() const noexcept { return count_; }
  void Close();

  void DurationAsInt(bool yes);
  void SetDefaultKey(std::string method, std::string uri, std::string iv, std::string keyformat,
                     std::string keyformatversions);
  void SetDefaultMap(std::string uri, int64_t limit, int64_t offset);
  void SetIframeOnly();
  Error SetKey(std::string method, std::string uri, std::string iv, std::string keyformat,
               std::string keyformatversions);
  Error SetMap(std::string uri, int64_t limit, int64_t offset);
  Error SetRange(int64_t limit, int64_t offset);
  Error SetSCTE(std::string cue, std::string id, double time);
  Error SetSCTE35(std::shared_ptr<m3u8::SCTE> scte);
  Error SetDateRange(std::vector<std::shared_ptr<m3u8::DateRange>> ranges);
  Error AppendDateRange(std::shared_ptr<m3u8::DateRange> range);
  Error SetDiscontinuity();
  Error SetProgramDateTime(const DateTime& t);
  void SetCustomTag(std::shared_ptr<CustomTag> tag);
  Error SetCustomSegmentTag(std::shared_ptr<CustomTag> tag);
  uint8_t Version() const noexcept { return ver_; }
  void SetVersion(uint8_t v) noexcept { ver_ = v; }
  uint32_t WinSize() const noexcept { return winsize_; }
  Error SetWinSize(uint32_t n);

  // Storage order: once the ring has wrapped the newest segments come first.
  std::vector<std::shared_ptr<MediaSegment>> GetAllSegments() const;
  // The held segments from the oldest to the newest (all of them, not only
  // the window), skipping empty cells.
  template <class F>
  void ForEachSegment(F&& f) const {
    size_t idx = head_;
    for (uint32_t n = count_; n > 0 && capacity_ > 0; --n) {
      const auto& s = Segments[idx];
      idx = idx + 1 == capacity_ ? 0 : idx + 1;
      if (s) f(*s);
    }
  }
  std::vector<std::shared_ptr<MediaSegment>> OrderedSegments() const;
  // The newest segment, or nullptr when empty.
  MediaSegment* Last() const noexcept;

  uint32_t Capacity() const noexcept { return capacity_; }
  uint32_t Head() const noexcept { return head_; }
  uint32_t Tail() const noexcept { return tail_; }
  bool IsDurationAsInt() const noexcept { return durationAsInt_; }
  const CustomDecoders& GetCustomDecoders() const noexcept { return customDecoders_; }

  Error Decode(std::string_view data, bool strict) override;
  Error DecodeFrom(io::Reader& input, bool strict) override;
  Buffer& Encode() override;
  // Writes a segment's URI as it goes out (before Args) at the end of out.
  using URIWriter = std::function<void(std::string& out, const MediaSegment& seg)>;
  // Encodes afresh (whatever the cache holds) with every segment URI written
  // by writeURI; extraRoom is what those URIs add beyond the URIs held, so
  // the text is sized once.
  Buffer& EncodeWith(const URIWriter& writeURI, size_t extraRoom);
  std::string String() override;
  MediaPlaylist& WithCustomDecoders(CustomDecoders decoders) override;

 private:
  friend std::pair<std::shared_ptr<MediaPlaylist>, Error> NewMediaPlaylist(uint32_t, uint32_t);
  friend struct MediaAccess;
  void raiseVersion(uint8_t v) noexcept {
    if (ver_ < v) ver_ = v;
  }

  bool durationAsInt_ = false;
  uint32_t winsize_ = 0;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  uint32_t count_ = 0;
  Buffer buf_;
  uint8_t ver_ = 3;
  CustomDecoders customDecoders_;
};

// A media playlist with `capacity` empty cells and the given window;
// fails with ErrWinSize() when winsize > capacity.
std::pair<std::shared_ptr<MediaPlaylist>, Error> NewMediaPlaylist(uint32_t winsize, uint32_t capacity);

}  // namespace hls::m3u8
