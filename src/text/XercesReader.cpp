/*
 * Parses XML text with the Xerces SAX2 reader into the element tree that XMLTreeParser builds, and
 * starts and stops that library. Bytes reach the library through DataReaderInputSource, whose
 * stream pulls from any DataReader: the schema file and the in-memory document take this same
 * path. SAXHandler turns each UTF-16 callback into UTF-8 and hands elements, attributes and text
 * to the receiver. It turns errors, and any document type declaration, into exceptions.
 * InitializeXerces must have succeeded, with its token still alive, before ParseXMLFromReader
 * runs. Library panics surface as XercesPanicError through one handler that lives for the whole
 * run.
 */
#include "text/XercesReader.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/PanicHandler.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/Logging.h"
#include "text/DataReaders.h"
#include "text/Transcoders.h"

namespace xc = XERCES_CPP_NAMESPACE;

namespace {

// The reinterpret_cast in XercesUtf8 depends on this: each XMLCh is read in place as one char16_t
// unit.
static_assert(sizeof(XMLCh) == sizeof(char16_t), "the library's characters are UTF-16 units");

// Takes the run by its length, so no terminating zero is needed.
AutoUString<UTF8> XercesUtf8(const XMLCh* text, std::size_t length) {
  return TranscodeU16ToU8(TextRange16(reinterpret_cast<const char16_t*>(text), length));
}

AutoUString<UTF8> XercesUtf8(const XMLCh* text) {
  // A null text gives an empty string instead of a call to stringLen; an exception without a
  // message, for example, yields "".
  return text ? XercesUtf8(text, xc::XMLString::stringLen(text)) : AutoUString<UTF8>();
}

class XercesCPanicHandler : public xc::PanicHandler {
 public:
  // Each panic becomes a C++ exception that carries the library's text for the reason, so
  // InitializeXerces can catch it.
  void panic(const PanicReasons reason) override { throw XercesPanicError(getPanicReasonString(reason)); }
};

XercesCPanicHandler& ThePanicHandler() {
  // Created on the first call and never freed, so the pointer handed to Initialize stays valid
  // however late the library uses it.
  static XercesCPanicHandler* handler = new XercesCPanicHandler;  // the library keeps the pointer
  return *handler;
}

class DataReaderBinInputStream : public xc::BinInputStream {
 public:
  explicit DataReaderBinInputStream(DataReader& reader) : reader_(&reader) {}
  XMLFilePos curPos() const override { return position_; }
  // Fills at most maxToRead bytes with whatever the reader writes; a return of 0 tells the library
  // the input has ended. position_ adds up the bytes delivered, which curPos reports.
  XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
    char* begin = reinterpret_cast<char*>(toFill);
    OutputRange out(begin, begin + maxToRead);
    reader_->Read(out);
    const auto n = static_cast<XMLSize_t>(out.WrittenSize());
    position_ += n;
    return n;
  }
  // No media type is known for raw bytes, so null is returned.
  const XMLCh* getContentType() const override { return nullptr; }

 private:
  DataReader* reader_;
  std::uint64_t position_ = 0;
};

class DataReaderInputSource : public xc::InputSource {
 public:
  explicit DataReaderInputSource(DataReader& reader) : reader_(&reader) {}
  // Each call makes a fresh stream that reads on from the shared reader's current point, with its
  // own count starting at 0. The library owns and deletes the stream.
  xc::BinInputStream* makeStream() const override { return new DataReaderBinInputStream(*reader_); }

 private:
  DataReader* reader_;
};

AutoUString<UTF8> XercesErrorText(const xc::SAXParseException& e) {
  const AutoUString<UTF8> message = XercesUtf8(e.getMessage());
  return Format3("XML parsing error: {msg} Line {num}, Character {pos}", message,
                 FormatUnsigned64(e.getLineNumber(), 1).Range(), FormatUnsigned64(e.getColumnNumber(), 1).Range());
}

class SAXHandler : public xc::DefaultHandler {
 public:
  explicit SAXHandler(XMLReceiver& target) : target_(&target) {}

  // Kept so that startDTD can say where the declaration begins; it stays null until the library
  // supplies one.
  void setDocumentLocator(const xc::Locator* const locator) override { locator_ = locator; }

  // This library version has no switch that refuses a document type declaration, so its start is
  // refused here, before the internal subset (and any entity declared in it) is read.
  void startDTD(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
    const std::uint64_t line = locator_ ? locator_->getLineNumber() : 0;
    const std::uint64_t column = locator_ ? locator_->getColumnNumber() : 0;
    throw ExceptionPL(Format3("XML parsing error: {msg} Line {num}, Character {pos}",
                              LiteralRange("document type declarations are not allowed"),
                              FormatUnsigned64(line, 1).Range(), FormatUnsigned64(column, 1).Range()));
  }

  void startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                    const xc::Attributes& attributes) override {
    // Attributes are keyed by local name; with insert_or_assign, a later attribute of the same
    // local name in another namespace replaces an earlier one.
    XMLAttributeMap map;
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
      map.insert_or_assign(SharedText(XercesUtf8(attributes.getLocalName(i)).Range_()),
                           SharedText(XercesUtf8(attributes.getValue(i)).Range_()));
    }
    // Only the local name goes on; the prefix and namespace URI are dropped.
    const AutoUString<UTF8> name = XercesUtf8(localname);
    target_->StartElement(name.Range_(), map);
  }
  void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override { target_->EndElement(); }
  // The run is taken by its length: the library does not promise a terminating zero here.
  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    const AutoUString<UTF8> text = XercesUtf8(chars, length);
    target_->Characters(text.Range_());
  }
  // A warning never stops the parse, and it is logged only when debug logging is on.
  void warning(const xc::SAXParseException& e) override {
    if (IsLogLevelEnabled(LiteralRange("debug"))) LogStatement(LiteralRange("debug")) << XercesErrorText(e);
  }
  // Errors and fatal errors alike end the parse at once, so with a schema any validation failure
  // aborts the whole read.
  void error(const xc::SAXParseException& e) override { throw ExceptionPL(XercesErrorText(e)); }
  void fatalError(const xc::SAXParseException& e) override { throw ExceptionPL(XercesErrorText(e)); }

 private:
  XMLReceiver* target_;
  const xc::Locator* locator_ = nullptr;
};

}  // namespace

// The library counts its starts, so a token that already holds a start gives it back before taking
// over the other's.
XercesToken& XercesToken::operator=(XercesToken&& other) noexcept {
  if (this != &other) {
    if (active_) ShutdownXerces();
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

// Only an active token calls Terminate, so default-made and moved-from tokens leave the library's
// count untouched.
XercesToken::~XercesToken() {
  if (active_) ShutdownXerces();
}

XercesToken InitializeXerces() {
  const bool critical = IsLogLevelEnabled(LiteralRange("critical"));
  try {
    xc::XMLPlatformUtils::Initialize(xc::XMLUni::fgXercescDefaultLocale, nullptr, &ThePanicHandler());
  } catch (const XercesPanicError& e) {
    if (critical)
      LogStatement(LiteralRange("critical")) << LiteralRange("Got Xerces panic at initialization: ") << CStringRange(e.Reason().c_str());
    throw;
  } catch (const std::exception& e) {
    if (critical) LogStatement(LiteralRange("critical")) << LiteralRange("Got exception initializing Xerces: ") << CStringRange(e.what());
    throw std::runtime_error(e.what());
  } catch (...) {
    if (critical) LogStatement(LiteralRange("critical")) << LiteralRange("Got exception initializing Xerces");
    throw;
  }
  // The token turns active only after Initialize has returned, so a failed start never leads to a
  // Terminate.
  XercesToken token;
  token.active_ = true;
  return token;
}

void ShutdownXerces() { xc::XMLPlatformUtils::Terminate(); }

std::unique_ptr<XMLElement> ParseXMLFromReader(TextRange text, const NullOr<FileLocation>& schema) {
  // The handler keeps a pointer to tree, and the reader to the handler, so both must outlive the
  // parse.
  XMLTreeParser tree;
  SAXHandler handler(tree);
  // The unique_ptr deletes the reader on every way out, including exceptions thrown from the
  // handler's callbacks.
  std::unique_ptr<xc::SAX2XMLReader> reader(xc::XMLReaderFactory::createXMLReader());
  reader->setFeature(xc::XMLUni::fgSAX2CoreNameSpaces, true);
  reader->setFeature(xc::XMLUni::fgXercesSchema, true);
  reader->setFeature(xc::XMLUni::fgXercesSchemaFullChecking, true);
  // No external grammar or entity is ever fetched while reading.
  reader->setFeature(xc::XMLUni::fgXercesLoadExternalDTD, false);
  // Schema locations named inside the document are not loaded.
  reader->setFeature(xc::XMLUni::fgXercesLoadSchema, false);
  reader->setFeature(xc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
  // With a schema, validation is on. Dynamic off means the document is validated whether or not it
  // refers to any grammar.
  if (schema) {
    reader->setFeature(xc::XMLUni::fgSAX2CoreValidation, true);
    reader->setFeature(xc::XMLUni::fgXercesDynamic, false);
    FileReadingPath path(*schema);
    FileReader fileReader(path);
    DataReaderInputSource source(fileReader);
    // The final true caches the loaded grammar, and the parse then uses it through
    // UseCachedGrammarInParse. A null grammar raises FormatError.
    if (!reader->loadGrammar(source, xc::Grammar::SchemaGrammarType, true)) throw FormatError();
    // The schema file is closed once its grammar is in memory, before the document is read.
    path.Close();
    reader->setFeature(xc::XMLUni::fgXercesUseCachedGrammarInParse, true);
  } else {
    reader->setFeature(xc::XMLUni::fgSAX2CoreValidation, false);
  }
  reader->setContentHandler(&handler);
  reader->setErrorHandler(&handler);
  reader->setLexicalHandler(&handler);  // only its start of a document type declaration acts
  ConstDataReader bytes(text);
  DataReaderInputSource source(bytes);
  reader->parse(source);
  // A parse that saw no element raises FormatError rather than returning null.
  if (!tree.HasRoot()) throw FormatError();
  return tree.TakeRoot();
}
