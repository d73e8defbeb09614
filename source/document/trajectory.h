#pragma once

// The timed path of a moving sensor carrier: positions with time stamps, locations and optional rotations,
// read from "trajectory.zip" on first use, with statistics kept beside them so that the sheets and views need
// not read the positions. The mask says which positions take part in processing, the selection which ones
// the user picked; both are index range sets that are never changed once installed. Mask edits can be undone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/signal.h"
#include "crs/coordinate_system.h"
#include "document/asset.h"
#include "document/range_set.h"
#include "document/selection_shape.h"
#include "document/trajectory_data.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"

class Trajectory;

// One undoable mask edit: the masks before and after it, both computed when it is built.
class TrajectoryCmd {
public:
    enum Kind : int { None = 0, Mask = 1, Unmask = 2, Reset = 3, Create = 4 };
    using MaskPtr = std::shared_ptr<const RangeSet<unsigned long>>;

    TrajectoryCmd(const std::shared_ptr<Trajectory>& trajectory, int kind, MaskPtr oldMask, MaskPtr newMask);

    // Installs newMask (apply) or oldMask (revert); nothing once the trajectory is gone.
    void apply();
    void revert();

    int kind() const { return kind_; }
    const MaskPtr& oldMask() const { return oldMask_; }
    const MaskPtr& newMask() const { return newMask_; }

private:
    std::weak_ptr<Trajectory> trajectory_;
    int kind_ = None;
    MaskPtr oldMask_;
    MaskPtr newMask_;
};

class Trajectory : public Asset {
public:
    enum DataState : int { OnDisk = 0, Loaded = 1, InMemory = 2 };
    using DataPtr = std::shared_ptr<const TrajectoryData>;
    using IndexSet = RangeSet<unsigned long>;
    using IndexSetPtr = std::shared_ptr<const IndexSet>;
    using CommandPtr = std::shared_ptr<TrajectoryCmd>;

    struct DataHandle {
        DataPtr data;
        std::uint64_t pointsSize = 0;
        std::uint64_t pointsOffset = 0;
        int dataState = InMemory;
    };

    // A new trajectory in memory: loaded and modified, no positions.
    Trajectory();
    // A stored trajectory read from the container on first use: neither loaded nor modified.
    explicit Trajectory(const std::string& path);
    ~Trajectory() override;

    // ---- Positions and statistics.
    // Read from the container on first use.
    DataPtr positions();
    DataHandle dataHandle() const;
    void setPositions(const DataPtr& data);
    void clear();
    void addTimeOffset(double seconds);
    void sortPositions();
    // This set followed by the other's positions mapped through the matrix, sorted by time.
    void merge(const std::shared_ptr<Trajectory>& other, const matrix4x4<double>& matrix);
    void updateStatistics();
    std::int64_t pointCount() const { return pointCount_; }
    double minTime() const { return minTime_; }
    double maxTime() const { return maxTime_; }
    bool hasRotation() const { return hasRotation_; }

    // ---- Geometry.
    matrix4x4<double> transform() const;
    void setTransform(const matrix4x4<double>& matrix);
    void applyTransform(const matrix4x4<double>& matrix) override;
    matrix4x4<double> toChunk() const;
    matrix4x4<double> toWorld() const;
    CoordinateSystem crs() const;
    bbox3<double> extent(const matrix4x4<double>& matrix, const oriented_bbox3<double>& region);

    // ---- Display.
    std::uint32_t color() const;
    void setColor(std::uint32_t color);
    static std::uint32_t defaultColor();
    static void setDefaultColor(std::uint32_t color);

    // ---- Mask and selection.
    IndexSetPtr mask() const;
    // An empty set masks every position; null masks none.
    void setMask(const IndexSetPtr& mask);
    bool hasMask() const;
    bool isMasked(unsigned long index) const;
    IndexSetPtr selection() const;
    // An empty set is replaced by null. Emits selectionChanged; the asset is not marked modified.
    void setSelection(const IndexSetPtr& selection);
    bool isSelected(unsigned long index) const;
    bool hasSelection() const override;

    void setSelected(unsigned long index, bool selected);
    void clearSelection();
    void invertSelection();
    // The positions whose window projection falls into the shape; the matrix maps trajectory coordinates
    // to the window. Mode 1 adds, -1 subtracts, anything else replaces.
    void selectByShape(const matrix4x4<double>& trajectoryToWindow, const SelectionShape& shape, int mode);
    void setMasked(unsigned long index, bool masked);

    void maskSelectedPositions();
    void cropMaskBySelection();
    void unmaskSelectedPositions();
    void resetMask();
    void createMask(const IndexSetPtr& mask);

    void execute(const CommandPtr& command);
    void undo();
    void redo();
    CommandPtr takeLastCommand();
    CommandPtr undoTop() const;
    CommandPtr redoTop() const;
    bool canUndo() const { return !undoStack_.empty(); }
    bool canRedo() const { return !redoStack_.empty(); }
    void clearHistory();

    // ---- Container.
    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    void saveAs(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    void writeContainer(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Trajectory> copyToPath(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Trajectory> copyInMemory();
    DataPtr loadPositions(std::uint64_t pointsSize, std::uint64_t pointsOffset, const ProgressCallback& progress);

    // ---- Asset slots.
    std::uint64_t dataSize() const;
    std::uint64_t unsavedSize() const { return isModified() ? dataSize() : 0; }
    std::int64_t fileCount() const override { return static_cast<std::int64_t>(dataSize()); }
    std::int64_t modifiedCount() const override { return static_cast<std::int64_t>(unsavedSize()); }

    static sigslot::signal<Trajectory*> selectionChanged;

private:
    void setLoadedPositions(const DataPtr& data);
    // All positions, [0, pointCount).
    IndexSet allPositions() const;
    void markAndNotify();

    DataPtr data_;
    std::uint64_t pointsSize_ = 0;
    std::uint64_t pointsOffset_ = 0;
    int dataState_ = InMemory;
    matrix4x4<double> transform_ = matrix4x4<double>::identity();
    IndexSetPtr mask_;
    IndexSetPtr selection_;
    std::int64_t pointCount_ = 0;
    double minTime_ = 0.0;
    double maxTime_ = 0.0;
    bool hasRotation_ = false;
    std::uint32_t color_ = 0;
    bool hasColor_ = false;
    std::vector<CommandPtr> undoStack_;
    std::vector<CommandPtr> redoStack_;
    CommandPtr lastCommand_;
};
