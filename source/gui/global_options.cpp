/*
 * Publishes a new options record and then updates the settings derived from it.
 */
#include "gui/global_options.h"

#include "core/network_root.h"
#include "document/asset_base.h"
#include "document/object_key.h"
#include "document/processing_settings.h"
#include "gui/application_base.h"

void setGlobalOptions(const Options& options) {
    // Taken before the new record replaces it, because the language comparison at the end needs
    // the old value.
    const std::shared_ptr<const Options> previous = globalOptions();
    setCurrentOptions(options);

    // Without a chosen colour the present defaults stay.
    if (options.default_model_color) {
        const std::uint32_t color = options.default_model_color->toUInt();
        AssetBase::setDefaultColor(object_type::MeshModel, color);
        AssetBase::setDefaultColor(object_type::PointCloud, color);
    }

    // Only three fields are overwritten; starting from the current settings preserves the others.
    ProcessingSettings processing = processingSettings();
    processing.projectCompression = options.project_compression;
    processing.projectAbsolutePaths = options.project_absolute_paths;
    processing.loadExifThumbnails = options.load_exif_thumbnails;
    setProcessingSettings(processing);

    setNetworkRootPath(options.network_root_path);

    // The language is set again only when it differs from the previous record.
    if (options.language != previous->language) ApplicationBase::setLanguage(QString::fromStdString(options.language));
}
