#include "document/calibration_project.h"

#include <stdexcept>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/zip_reader.h"
#include "document/workspace.h"

CalibrationProjectReader::CalibrationProjectReader(std::shared_ptr<Workspace> document)
    : document_(std::move(document)) {}

CalibrationProjectReader::~CalibrationProjectReader() = default;

void CalibrationProjectReader::read(const std::string& path) {
    if (!document_) throw null_document();
    ZipReader zip;
    zip.open(path);
    std::string text;
    zip.readMember("doc.xml", text);
    const std::unique_ptr<DocNode> root = parseXml(text);
    if (root->name() != "document") throw std::runtime_error("Invalid document");
    throw std::runtime_error("Can't read calibration tool project: not supported yet");
}
