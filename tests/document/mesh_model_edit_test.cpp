#include <gtest/gtest.h>

#include "document/mesh_model.h"
#include "document/mesh_model_cmd.h"
#include "mesh_fixture.h"

using mesh_fixture::grid;

namespace {

using FaceSet = MeshModel::FaceSet;

std::shared_ptr<FaceSet> faces(std::initializer_list<std::pair<unsigned long, unsigned long>> ranges) {
    auto set = std::make_shared<FaceSet>();
    for (const auto& [a, b] : ranges) set->add(a, b);
    return set;
}

struct Snapshot {
    explicit Snapshot(const Mesh& mesh)
        : vertices(mesh.vertices), faces(mesh.faces), texVertices(mesh.texVertices), texFaces(mesh.texFaces),
          cameras(mesh.assignedCameras), colours(mesh.vertexColors.bytes) {}
    bool operator==(const Snapshot&) const = default;
    std::vector<Mesh::VertexTypeP> vertices;
    std::vector<Mesh::FaceTypeP> faces;
    std::vector<Mesh::VertexTypeT> texVertices;
    std::vector<Mesh::FaceTypeT> texFaces;
    std::vector<std::int32_t> cameras;
    std::vector<std::uint8_t> colours;
};

std::shared_ptr<MeshModel> richModel(int n = 4) {
    auto model = std::make_shared<MeshModel>();
    auto mesh = grid(n, 0, true, true, 2);
    mesh_fixture::colourVertices(*mesh);
    model->setData(mesh);
    return model;
}

vector3<float> centroid(const Mesh& mesh, std::size_t f) {
    vector3<float> sum(0, 0, 0);
    for (std::uint32_t v : mesh.faces[f].vertex) sum = sum + mesh.vertices[v].coord;
    return sum / 3.0f;
}

}  // namespace

TEST(MeshModelEdits, RemovalUndoAndRedoRestoreEveryArray) {
    auto model = richModel();
    const Snapshot full(*model->data());
    // Faces 0-5 and 20-21 selected; face 4 and 5 are hidden, so they stay.
    model->setSelection(faces({{0, 6}, {20, 22}}));
    auto shown = std::make_shared<FaceSet>();
    shown->add(0, 4);
    shown->add(6, 32);
    model->setFilter(shown);
    model->removeSelection(false);
    const Snapshot reduced(*model->data());
    EXPECT_EQ(reduced.faces.size(), 32u - 6u);
    EXPECT_EQ(reduced.cameras.size(), reduced.faces.size());
    EXPECT_EQ(reduced.texFaces.size(), reduced.faces.size());
    EXPECT_EQ(reduced.colours.size(), reduced.vertices.size() * 3);
    // The selection keeps the hidden selected faces, renumbered; the filter still hides them.
    ASSERT_NE(model->selection(), nullptr);
    EXPECT_EQ(model->selection()->ranges(), faces({{0, 2}})->ranges());
    EXPECT_TRUE(model->isFaceHidden(0));
    EXPECT_FALSE(model->isFaceHidden(2));
    const auto command = model->takeLastCommand();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->kind(), MeshModelCmd::RemoveFaces);
    EXPECT_EQ(model->takeLastCommand(), nullptr);

    ASSERT_TRUE(model->canUndo());
    ASSERT_TRUE(model->undo());
    EXPECT_EQ(Snapshot(*model->data()), full);
    EXPECT_EQ(model->selection()->ranges(), faces({{0, 6}, {20, 22}})->ranges());
    EXPECT_EQ(model->filter()->ranges(), shown->ranges());
    ASSERT_TRUE(model->redo());
    EXPECT_EQ(Snapshot(*model->data()), reduced);
    ASSERT_TRUE(model->undo());

    // Crop keeps the selected faces (and the hidden ones).
    model->setSelection(faces({{8, 16}}));
    model->cropSelection();
    EXPECT_EQ(model->data()->faces.size(), 8u + 2u);
    EXPECT_EQ(model->selection()->count(), 8u);
    ASSERT_TRUE(model->undo());
    EXPECT_EQ(Snapshot(*model->data()), full);

    // A mesh changed behind the history no longer fits: undo reports false and moves the command on.
    model->setSelection(faces({{0, 1}}));
    model->resetFilter();
    model->removeSelection(false);
    model->setData(grid(1));
    EXPECT_FALSE(model->canUndo());
    EXPECT_FALSE(model->undo());
    EXPECT_NE(model->lastRedoCommand(), nullptr);
    EXPECT_FALSE(model->canRedo());

    // A command outlives its model without harm.
    std::shared_ptr<MeshModelCmd> orphan;
    {
        auto shortLived = richModel(2);
        shortLived->setSelection(faces({{0, 2}}));
        shortLived->removeSelection(false);
        orphan = shortLived->lastUndoCommand();
    }
    EXPECT_FALSE(orphan->revert());
    EXPECT_FALSE(orphan->apply());
    EXPECT_FALSE(orphan->canApply());
}

TEST(MeshModelEdits, AddedFacesAreSelectedAndUndoneCompletely) {
    auto model = richModel(2);
    const Snapshot before(*model->data());
    model->setFilter(faces({{0, 8}}));
    std::vector<Mesh::VertexTypeP> vertices{{vector3<float>(5, 5, 1), 0.5f}};
    ColorArray colours;
    colours.bytes = {7, 8, 9};
    model->clearSelection();
    model->addGeometry(vertices, colours, {Mesh::FaceTypeP{{0, 1, 9}}, Mesh::FaceTypeP{{1, 2, 9}}});
    const auto mesh = model->data();
    ASSERT_EQ(mesh->faces.size(), 10u);
    EXPECT_EQ(mesh->vertices[9].coord, vector3<float>(5, 5, 1));
    EXPECT_EQ(mesh->texVertices.size(), before.texVertices.size() + 1);
    EXPECT_EQ(mesh->texFaces[9].texVertex[0], before.texVertices.size());
    EXPECT_EQ(mesh->texFaces[9].texIndex, 0);
    EXPECT_EQ(mesh->assignedCameras[8], -1);
    EXPECT_EQ(mesh->vertexColors.bytes[27], 7);
    EXPECT_EQ(model->selection()->ranges(), faces({{8, 10}})->ranges());
    EXPECT_EQ(model->filter()->ranges(), faces({{0, 10}})->ranges());
    EXPECT_EQ(model->lastUndoCommand()->kind(), MeshModelCmd::AddFaces);
    ASSERT_TRUE(model->undo());
    EXPECT_EQ(Snapshot(*model->data()), before);
    EXPECT_EQ(model->selection(), nullptr);
    ASSERT_TRUE(model->redo());
    EXPECT_EQ(model->data()->faces.size(), 10u);

    // A new edit ends the redo history; a failing one leaves it alone.
    ASSERT_TRUE(model->undo());
    auto stale = std::make_shared<MeshModelCmd>(model);
    stale->addFaces({Mesh::FaceTypeP{{0, 1, 2}}});
    model->setData(grid(3));
    EXPECT_FALSE(model->executeCommand(stale));
    EXPECT_NE(model->lastRedoCommand(), nullptr);
    model->addFaces({Mesh::FaceTypeP{{0, 1, 2}}});
    EXPECT_EQ(model->lastRedoCommand(), nullptr);
    model->clearCommands();
    EXPECT_FALSE(model->canUndo());
}

TEST(MeshModelEdits, CropsCarryTheSelectionAndFilterToTheRemainingFaces) {
    auto model = richModel();
    // Select the faces left of x = 1 and hide one of them.
    std::vector<std::uint8_t> mask(32, 0);
    const auto before = model->data();
    for (std::size_t f = 0; f < before->faces.size(); ++f) mask[f] = centroid(*before, f).x < 1 ? 1 : 0;
    model->setSelection(FaceSet::fromMask(mask));
    model->setFaceHidden(0, true);
    const std::uint64_t selected = model->selectedFaceCount();
    oriented_bbox3<double> region;
    region.center = {1.25, 2, 0};
    region.size = {2.5, 10, 10};
    model->cropToRegion(region, false, 1e-6);
    const auto mesh = model->data();
    EXPECT_EQ(model->dataHandle().state, MeshHandle::Unsaved);
    ASSERT_NE(model->selection(), nullptr);
    EXPECT_EQ(model->selectedFaceCount(), selected);
    for (const auto& range : *model->selection())
        for (unsigned long f = range.first; f < range.last; ++f) EXPECT_LT(centroid(*mesh, f).x, 1.0f);
    EXPECT_EQ(model->filter()->count() + 1, mesh->faces.size());
    EXPECT_TRUE(model->hasFaceCameras());
    // Removing the selection now removes exactly the faces left of x = 1 that are shown.
    model->removeSelection(false);
    const auto after = model->data();
    int left = 0;
    for (std::size_t f = 0; f < after->faces.size(); ++f) left += centroid(*after, f).x < 1 ? 1 : 0;
    EXPECT_EQ(left, 1);
    for (std::size_t f = 0; f < after->faces.size(); ++f) EXPECT_LT(centroid(*after, f).x, 2.5f + 1e-4f);
}

TEST(MeshModelEdits, SetsOfSingleFacesAndGrowth) {
    auto model = richModel();
    model->setFaceHidden(3, true);
    EXPECT_EQ(model->filter()->ranges(), faces({{0, 3}, {4, 32}})->ranges());
    model->setFaceHidden(3, false);
    EXPECT_EQ(model->filter()->ranges(), faces({{0, 32}})->ranges());
    model->resetFilter();
    model->setFaceSelected(5, false);
    EXPECT_EQ(model->selection(), nullptr);
    model->setFaceSelected(5, true);
    EXPECT_TRUE(model->growSelection(1));
    EXPECT_GT(model->selectedFaceCount(), 1u);
    EXPECT_TRUE(model->shrinkSelection(1));
    model->setSelection(faces({{0, 32}}));
    model->invertSelection();
    ASSERT_NE(model->selection(), nullptr);
    EXPECT_EQ(model->selectedFaceCount(), 0u);
    model->filterBySelection();
    EXPECT_TRUE(model->isFaceHidden(0));
    model->clearSelection();
    model->filterBySelection();
    EXPECT_FALSE(model->hasFilter());
}

TEST(MeshModelEdits, AreaSelectionSkipsBackFacesAndOccludedFaces) {
    // Seen from above: a 2 x 2 grid at z = 2 over a 4 x 4 grid at z = 0, and a small grid at z = 1 whose
    // faces turn away from the viewer.
    auto mesh = grid(4, 0);
    mesh->append(*grid(2, 2), matrix4x4<float>::identity(), 0);
    auto away = grid(1, 1);
    for (auto& face : away->faces) std::swap(face.vertex[1], face.vertex[2]);
    matrix4x4<float> shift = matrix4x4<float>::identity();
    shift(0, 3) = 5;
    mesh->append(*away, shift, 0);
    auto model = std::make_shared<MeshModel>();
    model->setData(mesh);

    ViewCamera camera;
    camera.width = camera.height = 80;
    camera.matrix(2, 3) = 10;
    camera.perspective = false;
    camera.left = camera.bottom = -1;
    camera.right = camera.top = 7;
    camera.near = 1;
    camera.far = 20;
    // 10 pixels per unit: the depth image holds the view-space z of the nearest surface.
    typed_image<float> depth(80, 80, 1);
    for (std::uint64_t y = 0; y < 80; ++y)
        for (std::uint64_t x = 0; x < 80; ++x) {
            const double mx = x / 10.0 - 1, my = y / 10.0 - 1;
            float z = -10;
            if (mx >= 0 && mx < 2 && my >= 0 && my < 2) z = -8;
            if (mx >= 5 && mx < 6 && my >= 0 && my < 1) z = -9;
            depth.at(x, y, 0) = z;
        }

    // The lower grid's square under the upper grid's inside is hidden; the turned-away faces never count.
    model->selectInViewArea(camera, false, true, true, depth, 0, 0, 80, 80);
    EXPECT_EQ(model->selectedFaceCount(), 8u + 30u);
    EXPECT_FALSE(model->isFaceSelected(0));
    EXPECT_FALSE(model->isFaceSelected(1));
    EXPECT_FALSE(model->isFaceSelected(40));
    // Dragged the other way, the same rectangle selects the same faces.
    const auto forward = model->selection();
    model->clearSelection();
    model->selectInViewArea(camera, false, true, true, depth, 80, 80, -80, -80);
    EXPECT_EQ(model->selection()->ranges(), forward->ranges());
    // Without a depth image every face with a corner inside is taken.
    model->clearSelection();
    model->selectInViewArea(camera, false, true, true, typed_image<float>(), 0, 0, 80, 80);
    EXPECT_EQ(model->selectedFaceCount(), 42u);
    // A vertex exactly on the right edge lies outside the rectangle.
    model->clearSelection();
    model->selectInViewArea(camera, false, false, true, typed_image<float>(), 10, 10, 10, 80);
    EXPECT_EQ(model->selection(), nullptr);

    // A click takes the face nearest the viewer; in subtract mode it deselects it.
    model->clearSelection();
    model->selectAtPoint(camera, {15, 12}, 0);
    ASSERT_NE(model->selection(), nullptr);
    EXPECT_EQ(model->selectedFaceCount(), 1u);
    EXPECT_GE(model->selection()->ranges()[0].first, 32u);
    model->selectAtPoint(camera, {15, 12}, -1);
    EXPECT_EQ(model->selection(), nullptr);
    // Hidden faces are never picked.
    model->setFilter(faces({{0, 32}}));
    model->selectAtPoint(camera, {15, 12}, 1);
    EXPECT_LT(model->selection()->ranges()[0].first, 32u);

    // A free-form area through its mask image, and a circle through its bounds.
    model->resetFilter();
    SelectionArea area;
    area.kind = SelectionArea::FreeForm;
    typed_image<std::uint8_t> drawn(80, 80, 1);
    for (std::uint64_t y = 0; y < 80; ++y)
        for (std::uint64_t x = 0; x < 80; ++x) drawn.at(x, y, 0) = x >= 55 ? 255 : 0;
    area.mask = drawn;
    area.polygon = {{55, 0}, {80, 0}, {80, 80}, {55, 80}};
    model->selectByArea(camera, area, 0, typed_image<float>());
    for (const auto& range : *model->selection())
        for (unsigned long f = range.first; f < range.last; ++f) EXPECT_GT(centroid(*mesh, f).x, 3.0f);
    area.kind = SelectionArea::Circle;
    area.first = {15, 15};
    area.second = {16, 15};
    model->selectByArea(camera, area, 0, depth);
    EXPECT_EQ(model->selection(), nullptr);
    area.mask = any_image(4, 4, 1, DT_FLOAT32);
    area.kind = SelectionArea::FreeForm;
    EXPECT_THROW(model->selectByArea(camera, area, 1, depth), std::bad_cast);
}
