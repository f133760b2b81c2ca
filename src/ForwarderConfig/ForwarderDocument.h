#pragma once
// The packet forwarder's document ("global_conf.json"): where each card's file
// lies, how it is serialised and how a card EUI becomes its `gateway_ID`.

#include <json/json.h>

#include <cstdint>
#include <string>

#include "ForwarderConfig/ForwarderWriteResult.h"

// `outputDirectory` followed by "/1/global_conf.json" (card 1) or
// "/2/global_conf.json" (card 2). The card folders are not created.
std::string ForwarderDocumentPath(const std::string& outputDirectory, uint32_t card);

// The document as the forwarder reads it: every member on its own line, no
// indentation, arrays of short scalars on one line, object members in
// ascending byte order of their names, one line end at the end.
std::string ForwarderDocumentText(const Json::Value& document);

// Writes the document to `path` through a temporary file in the same folder,
// flushed to disk and renamed over `path` only once the whole text is in it,
// so that a failed write leaves an existing file as it was. A written file is
// counted in `result`; a failure is logged at ERROR with the path and the
// reason, and that text is added to `result.failures`.
void WriteForwarderDocument(const std::string& path, const Json::Value& document, ForwarderWriteResult& result);

// 16 lower-case hex digits of the EUI text read as 8 bytes (separators
// allowed, short texts right-aligned and zero-filled).
std::string GatewayIdText(const std::string& euiText);
