#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/internal/http/server.h"

// The reading of requests from a connection's bytes, one at a time, with no
// I/O: the engine feeds it what arrives and does what it says it needs next.
// Its own framing reader, rather than Beast's parser, so that the edge sees
// ambiguous framing and refuses it in its own words.
namespace qhd::http {

class Reader {
 public:
  // What the reader needs next.
  enum class Step : std::uint8_t {
    kBytes,     // more bytes: Feed
    kHead,      // the head is read: request() goes to the edge, then Admit
    kContinue,  // the client waits for "100 Continue": send it, then Continued
    kRequest,   // the request is read (its body, if any, whole): answer it, then Next
    kRefuse,    // answer status() and close: the rest of the connection is not read
  };

  Reader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes);

  // Takes bytes as they arrive.
  Step Feed(std::string_view bytes);
  // After kHead: whether the edge refuses the request on its head alone; a
  // refused request's body is never read (the connection closes after it).
  Step Admit(bool refused);
  // After kContinue: the interim answer was sent.
  Step Continued();
  // After kRequest's answer: starts on the next request, with what is left.
  Step Next();

  // Whether a request has begun: a byte of it (blank lines before it aside)
  // has arrived.
  bool begun() const;
  // Whether a body is being read (or dropped), and how many of its bytes its
  // deadline covers so far: its length, or what its chunks announced.
  bool inBody() const;
  std::size_t bodyBudget() const;

  // The request as far as its head was read.
  Request& request() { return req_; }
  const Request& request() const { return req_; }
  std::string TakeBody() { return std::move(body_); }
  // The status to refuse with after kRefuse; 0 otherwise.
  int status() const { return status_; }
  // Whether the connection may carry another request after this one.
  bool keepAlive() const { return keepAlive_; }
  // How many bytes of the connection were taken (blank lines, heads, bodies).
  std::size_t taken() const { return dropped_ + at_; }

 private:
  enum class Phase : std::uint8_t {
    kIdle,
    kHead,
    kEdge,
    kContinue,
    kLength,
    kDiscard,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kRead,
    kRefused,
  };
  struct Framing {
    enum Kind : std::uint8_t { kNone, kLength, kChunked, kBad } kind = kNone;
    std::size_t length = 0;  // kLength: its length, capped just past any limit
  };

  Step advance();
  Step readHead();
  Step readChunks();
  Step startBody();
  Step refuse(int status);
  // The line at the read position without its CRLF, once it has arrived;
  // takeLine moves past it.
  bool findLine(std::string_view& line);
  void takeLine(std::string_view line);
  static Framing framingOf(const Request& req);

  std::size_t maxHeaderBytes_, maxBodyBytes_;
  std::string buf_;
  std::size_t at_ = 0;       // buf_ before it is taken
  std::size_t scanned_ = 0;  // bytes from at_ already searched for the end of a head or line
  std::size_t dropped_ = 0;  // bytes taken and dropped from buf_'s front
  Phase phase_ = Phase::kIdle;
  Request req_;
  std::string body_;
  Framing framing_;
  bool expects_ = false, keepAlive_ = true;
  std::size_t left_ = 0;          // of a chunk, or of a body being dropped
  std::size_t trailerBytes_ = 0;  // of the trailer lines so far
  int status_ = 0;
};

// Whether the comma-separated header `name` holds `token`, in any case.
bool HasToken(const Headers& headers, std::string_view name, std::string_view token);

// `s` without spaces and tabs at either end.
std::string_view TrimOWS(std::string_view s);

}  // namespace qhd::http
