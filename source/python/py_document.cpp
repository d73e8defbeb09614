// The `Document` class: a handle on one project document, its chunks, its metadata, and the opening and
// saving of projects through the load and save project tasks.

#include "core/exceptions.h"
#include "core/path_names.h"
#include "crs/coordinate_operation_context.h"
#include "crs/geodetic_grid.h"
#include "document/chunk.h"
#include "document/workspace.h"
#include "python/api_classes.h"
#include "python/script_engine.h"
#include "python/scripting_payloads.h"
#include "tasks/framework/abstract_task.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace {

using python::self;

// Creation by name gives null for a name that is not known. Turning that into an error here lets
// open and save use the task without a test of their own.
std::shared_ptr<AbstractTask> projectTask(const char* name) {
    std::shared_ptr<AbstractTask> task = AbstractTask::createTask(name);
    if (!task)
        throw std::runtime_error(std::string("Unsupported task: ") + name);
    return task;
}

// Two spellings of one file: "./", backslashes and links do not make a path another one.
std::string canonicalForm(std::string path) {
    // Backslashes are replaced before the path reaches the filesystem library, since on POSIX
    // systems it takes them for ordinary characters of a file name and not for separators.
    std::replace(path.begin(), path.end(), '\\', '/');
    // An empty path stays empty and is not resolved into some place on disk.
    if (path.empty())
        return path;
    std::error_code error;
    // weakly_canonical resolves the part of the path that exists and accepts a missing tail, so a
    // file that has not been written yet can be compared too. With the error code, a failure does
    // not throw; the path with its slashes replaced is returned instead.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    return error ? path : resolved.lexically_normal().string();
}

// The keys of listed chunks, every one a chunk of the owner: a key alone would pick the owner's chunk that
// happens to share it.
std::set<std::int32_t> chunkKeysOf(PyObject* sequence, const std::shared_ptr<Workspace>& owner) {
    std::set<std::int32_t> keys;
    // The sequence is read twice: once for the keys, where the set drops duplicates and sorts
    // them, and once for the chunks, whose owner has to be checked.
    keysFromPython<Chunk>(sequence, keys);
    std::vector<std::shared_ptr<Chunk>> chunks;
    fromPython(sequence, chunks);
    // One foreign chunk fails the whole call. The callers run this before they save or copy
    // anything, so nothing is half done by then.
    for (const auto& chunk : chunks)
        if (chunk->document() != owner)
            throw std::runtime_error("Unknown chunk");
    return keys;
}

std::string withForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// A handler that can't be reached counts as having no document, so callers can compare the result
// with a workspace without handling an exception. The result may therefore be null.
std::shared_ptr<Workspace> hostDocument() {
    try {
        return currentHandler().document();
    } catch (const std::exception&) {
        return nullptr;
    }
}

PyObject* documentNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyDocument>();
        // A Document made by a script gets its own empty workspace at once, so its methods work
        // before anything is opened.
        payload->document = Workspace::create();
        return PythonClass<PyDocument>::wrapAs(type, std::move(payload));
    });
}

// Documents compare by the workspace they refer to, not by content: two Python objects around one
// workspace are equal, while a document and its copy() are not.
PyObject* documentCompare(PyObject* a, PyObject* b, int op) {
    return pythonGuardObject([&]() -> PyObject* {
        PyDocument* left = PyDocument::payload(a);
        PyDocument* right = PyDocument::payload(b);
        // NotImplemented hands the decision back to Python, so `doc == 5` gives False and `doc <
        // 5` a TypeError, instead of an error raised here for both.
        if (!left || !right)
            Py_RETURN_NOTIMPLEMENTED;
        // std::less gives a total order even for pointers to unrelated objects, which the built-in
        // < does not promise. The other orderings are derived from it, x <= y being "not y < x".
        // The order follows addresses and says nothing about the projects.
        const std::less<const Workspace*> less;
        const Workspace* x = left->document.get();
        const Workspace* y = right->document.get();
        bool result = false;
        switch (op) {
        case Py_EQ: result = x == y; break;
        case Py_NE: result = x != y; break;
        case Py_LT: result = less(x, y); break;
        case Py_LE: result = !less(y, x); break;
        case Py_GT: result = less(y, x); break;
        case Py_GE: result = !less(x, y); break;
        default: Py_RETURN_NOTIMPLEMENTED;
        }
        return toPython(result);
    });
}

PyObject* documentAddChunk(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return python::wrapChunk(self<PyDocument>(object).document->addChunk()); });
}

PyObject* documentFindChunk(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        int key = 0;
        // PyArg_ParseTuple has already set the Python error when it fails, so returning null is
        // enough and nothing is thrown.
        if (!PyArg_ParseTuple(args, "i", &key))
            return nullptr;
        const std::shared_ptr<Chunk> chunk = self<PyDocument>(object).document->findChunk(key);
        // An unknown key is an ordinary result and gives None, not an exception.
        if (!chunk)
            Py_RETURN_NONE;
        return python::wrapChunk(chunk);
    });
}

// The project is loaded into a new workspace and never over the current one. After a successful
// open this object refers to the new workspace, while other Python objects that wrapped the old
// one keep it, so chunks fetched earlier do not turn into chunks of the new project.
PyObject* documentOpen(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"path", "read_only", "ignore_lock", "archive", nullptr};
        const char* path = nullptr;
        // The flags are parsed as integers, which takes True and False as 1 and 0; archive is on
        // unless the script turns it off.
        int readOnly = 0, ignoreLock = 0, archive = 1;
        if (!parseArguments(args, kwargs, "s|iii", keywords, &path, &readOnly, &ignoreLock, &archive))
            return nullptr;
        PyDocument& record = self<PyDocument>(object);
        const std::shared_ptr<AbstractTask> task = projectTask("LoadProject");
        task->params().setParameter("path", Variant(std::string(path)));
        task->params().setParameter("read_only", Variant(readOnly != 0));
        task->params().setParameter("archive", Variant(archive != 0));

        // The old workspace is kept for two reasons: to put it back when loading fails, and to
        // find out below whether it was the one the host has open.
        const std::shared_ptr<Workspace> previous = record.document;
        record.document = Workspace::create();
        try {
            python::applyTaskToDocument(*task, record.document, nullptr);
        } catch (...) {
            // The record already refers to the new workspace while the task runs, so a failure has
            // to restore the old one before the exception goes on to the script.
            record.document = previous;
            throw;
        }
        // Only when the script reopened the host's own document does the host follow to the new
        // workspace; opening a project in a separate Document leaves the host as it was.
        if (hostDocument() == previous)
            currentHandler().setDocument(record.document);
        // With ignore_lock the script takes the risk of a second writer knowingly: editable, without the lock
        // and without a warning.
        if (readOnly == 0 && ignoreLock != 0) {
            record.document->setReadOnly(false);
        } else if (readOnly == 0 && record.document->isReadOnly()) {
            // Writing was asked for but the loaded document is read-only. That is reported on
            // stderr and not raised, so the script goes on with a document it can read.
            PySys_FormatStderr("%s\n",
                               "Document.open(): The document is opened in read-only mode because it is already "
                               "in use.");
        }
        Py_RETURN_NONE;
    });
}

// There are three outcomes. With listed chunks the call is an export, and the object stays on its
// project. Saving to the document's own path writes the file and keeps the workspace. Saving to
// another path writes the file and then loads it, so the object continues with the new file.
PyObject* documentSave(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"path", "chunks", "version", "archive", nullptr};
        const char* path = nullptr;
        PyObject* chunks = nullptr;
        const char* version = "";
        int archive = 1;
        // Everything is optional. A missing path means the document's own, and chunks stays null
        // unless the script passes it.
        if (!parseArguments(args, kwargs, "|sOsi", keywords, &path, &chunks, &version, &archive))
            return nullptr;
        PyDocument& record = self<PyDocument>(object);
        // Held separately because record.document may be replaced further down, while the final
        // comparison with the host needs the workspace that was saved.
        const std::shared_ptr<Workspace> saved = record.document;
        // A read-only document may still be saved elsewhere; what is refused is writing its own
        // file. Both paths are brought to one form first, so "./a.qlz" does not slip past as a
        // different file when the project is "a.qlz" in the current directory.
        if (saved->isReadOnly() && (!path || canonicalForm(path) == canonicalForm(saved->path())))
            throw python_io_error("Document.save(): editing is disabled in read-only mode");
        std::set<std::int32_t> keys;
        if (chunks)
            keys = chunkKeysOf(chunks, saved);

        // Read before the tasks run, so that the test at the end is about the document the host
        // had open when the save began.
        const std::shared_ptr<Workspace> host = hostDocument();
        const std::shared_ptr<AbstractTask> task = projectTask("SaveProject");
        std::string target = path ? path : saved->path();
        std::replace(target.begin(), target.end(), '\\', '/');
        task->params().setParameter("path", Variant(target));
        task->params().setParameter("version", Variant(std::string(version)));
        task->params().setParameter("archive", Variant(archive != 0));
        // The parameter is set only for a partial save. An empty list leaves keys empty too and is
        // handled like a missing one, as a save of the whole project.
        if (!keys.empty())
            task->params().setParameter("chunks", Variant(std::vector<std::uint32_t>(keys.begin(), keys.end())));
        python::applyTaskToDocument(*task, saved, nullptr);
        // After an export nothing is reopened: the object must not switch to a file that holds
        // only some of its chunks.
        if (!keys.empty())
            Py_RETURN_NONE;

        // The target may be relative, while the comparison below is a plain string comparison, so
        // it is made absolute and given forward slashes first. With "/data" as the current
        // directory, "a.qlz" becomes "/data/a.qlz".
        const std::string written = withForwardSlashes(filesystem::absolutePath(target, filesystem::currentPath(), true));
        if (saved->path() != written) {
            const std::shared_ptr<AbstractTask> reopen = projectTask("LoadProject");
            reopen->params().setParameter("path", Variant(written));
            // The same archive flag is used for reading as for writing, so a file with an unusual
            // extension is read in the format it was just written in.
            reopen->params().setParameter("archive", Variant(archive != 0));
            // Loaded into a workspace of its own and assigned only after success. If the load
            // throws, the object stays on the old workspace, though the new file has already been
            // written.
            const std::shared_ptr<Workspace> reopened = Workspace::create();
            python::applyTaskToDocument(*reopen, reopened, nullptr);
            record.document = reopened;
        }
        // If the host had this document open, it is given the workspace the object now refers to,
        // so the two do not drift apart after a save to another path. The null test keeps a
        // missing host out of the comparison.
        if (host && host == saved)
            currentHandler().setDocument(record.document);
        Py_RETURN_NONE;
    });
}

// The chunks of another document (all, or those listed) copied into this one, with its geoids that this one
// lacks; the first chunk becomes active when none is.
PyObject* documentAppend(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"document", "chunks", "progress", nullptr};
        PyObject* other = nullptr;
        PyObject* chunks = nullptr;
        PyObject* progress = nullptr;
        if (!parseArguments(args, kwargs, "O|OO", keywords, &other, &chunks, &progress))
            return nullptr;
        // payload() gives null for an object of another type, and a Document without a workspace
        // is refused with the same error.
        PyDocument* source = PyDocument::payload(other);
        if (!source || !source->document)
            throw python_type_error("expected  Corvantis.Document object");
        // The progress callback is script code that may call open() on either Document and so
        // replace its workspace. These two pointers keep both workspaces alive and the same until
        // the import ends.
        const std::shared_ptr<Workspace> target = self<PyDocument>(object).document;
        const std::shared_ptr<Workspace> from = source->document;
        std::set<std::int32_t> keys;
        // The listed chunks must belong to the source document, not to the one being extended.
        if (chunks)
            keys = chunkKeysOf(chunks, from);
        // A progress that fails at its first report would leave the chunks copied before it.
        if (progress && !PyCallable_Check(progress))
            throw std::runtime_error("Progress is not a callable");
        // Without a chunks argument the set stays empty, which stands for all chunks of the
        // source.
        const KeySet selected(keys.begin(), keys.end());
        runWithPythonProgress(currentHandler(), [&](const ProgressCallback& report) {
            target->importChunks(from, selected, report);
        }, progress);
        Py_RETURN_NONE;
    });
}

// The workspace itself is copied here, not just the handle, so edits to one document do not show
// in the other. Using the type of the object gives a copy of the same Python type.
PyObject* documentCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyDocument>();
        payload->document = self<PyDocument>(object).document->copy();
        return PythonClass<PyDocument>::wrapAs(Py_TYPE(object), std::move(payload));
    });
}

PyObject* documentClear(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        self<PyDocument>(object).document->clear();
        Py_RETURN_NONE;
    });
}

PyObject* documentSortChunks(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        self<PyDocument>(object).document->sortChunks();
        Py_RETURN_NONE;
    });
}

// Chunks of this document and geoids: anything else in a list is refused before anything is removed; a chunk
// of another document given alone is ignored. Chunks go before geoids.
CORVANTIS_GETTER(getGeoids, PyDocument, {
    const std::shared_ptr<CoordinateOperationContext> set = record.document->geoids();
    return python::wrapGeoids(set ? set->grids : std::vector<std::shared_ptr<GeodeticGrid>>());
})

// A file added twice is held twice; a file that is not a usable grid leaves the document as it was.
PyObject* documentAddGeoid(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        const char* path = nullptr;
        // The name after the colon is what Python puts into its message when the arguments do not
        // fit.
        if (!PyArg_ParseTuple(args, "s:addGeoid", &path))
            return nullptr;
        const std::shared_ptr<Workspace> document = self<PyDocument>(object).document;
        const std::shared_ptr<CoordinateOperationContext> current = document->geoids();
        // The grid is loaded into a copy of the current set, or into an empty set when the
        // document has none. The document gets the new set only after loadGrid has succeeded, so
        // the throw below leaves the installed one untouched.
        auto changed = current ? std::make_shared<CoordinateOperationContext>(*current)
                               : std::make_shared<CoordinateOperationContext>();
        if (!changed->loadGrid(path))
            throw std::runtime_error(std::string("Can't load geoid: ") + path);
        document->setGeoids(changed);
        Py_RETURN_NONE;
    });
}

// The call works in two passes: the items are first checked and sorted into chunk keys and grids,
// and only then removed. An unsuitable item late in a list therefore throws while the document is
// still complete.
PyObject* documentRemove(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"items", nullptr};
        PyObject* items = nullptr;
        if (!parseArguments(args, kwargs, "O", keywords, &items))
            return nullptr;
        const std::shared_ptr<Workspace> document = self<PyDocument>(object).document;
        KeySet keys;
        std::vector<std::shared_ptr<GeodeticGrid>> grids;
        if (PySequence_Check(items)) {
            // PySequence_Fast gives back a list or tuple as it is and turns other sequences into a
            // list. The items read from it are borrowed references, so this Ref has to live until
            // the loop has ended.
            python::Ref sequence(PySequence_Fast(items, "argument is not a sequence"));
            if (!sequence)
                return nullptr;
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
                if (PyGeoid* geoid = PyGeoid::payload(item)) {
                    grids.push_back(geoid->grid);
                    continue;
                }
                PyChunk* chunk = PyChunk::payload(item);
                // Ownership is tested by workspace, so a chunk is accepted through whichever
                // Python object refers to it, as long as it belongs to this document.
                if (!chunk || !chunk->chunk || chunk->chunk->document() != document)
                    throw python_value_error("sequence element is not a Chunk or Geoid object");
                // Keys are gathered in a set, so a chunk listed twice is removed once.
                keys.insert(chunk->chunk->key());
            }
        } else if (PyGeoid* geoid = PyGeoid::payload(items)) {
            grids.push_back(geoid->grid);
        } else {
            PyChunk* chunk = PyChunk::payload(items);
            if (!chunk || !chunk->chunk)
                throw python_value_error("item is not a Chunk or Geoid object");
            if (chunk->chunk->document() == document)
                keys.insert(chunk->chunk->key());
        }
        if (!keys.empty())
            document->removeChunks(keys);
        // A document may have no geoid set at all, and then there is nothing to remove. Without
        // grids in the request, the installed set is left in place and not replaced by an equal
        // copy.
        if (const std::shared_ptr<CoordinateOperationContext> current = document->geoids(); current && !grids.empty()) {
            // The installed set is never changed in place: its readers may be converting with it.
            auto changed = std::make_shared<CoordinateOperationContext>(*current);
            for (const auto& grid : grids)
                changed->removeGrid(grid);
            document->setGeoids(changed);
        }
        Py_RETURN_NONE;
    });
}

PyObject* getPath(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(self<PyDocument>(object).document->path()); });
}

PyObject* getModified(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(self<PyDocument>(object).document->isModified(true)); });
}

PyObject* getReadOnly(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(self<PyDocument>(object).document->isReadOnly()); });
}

// Only a change of state does anything: assigning the value the document already has neither takes
// nor releases the lock. Both directions go through the lock here, unlike open() with ignore_lock,
// which sets the flag without it.
int setReadOnly(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        PyDocument& record = self<PyDocument>(object);
        bool flag = false;
        if (!value)
            throw python_type_error("boolean value expected");
        fromPython(value, flag);
        Workspace& document = *record.document;
        if (flag) {
            if (!document.isReadOnly())
                document.unlock();
        } else if (document.isReadOnly()) {
            // A lock file that no live process holds (one left by a process that ended) is taken over; a live
            // holder keeps it, so two writers never share one project.
            if (!document.lock(true))
                throw std::runtime_error("Can't lock project for writing.");
        }
        return 0;
    });
}

// A new list is built on each read, so appending to it or sorting it in a script does not change
// the document; the list has to be assigned back to `chunks` for that.
PyObject* getChunks(PyObject* object, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        const auto chunks = self<PyDocument>(object).document->chunks();
        python::Ref list(PyList_New(0));
        if (!list)
            return nullptr;
        for (const auto& chunk : chunks) {
            // PyList_Append takes a reference of its own, so the Ref may drop the wrapper at the
            // end of each turn.
            python::Ref item(python::wrapChunk(chunk));
            if (PyList_Append(list.get(), item.get()) != 0)
                return nullptr;
        }
        // release() passes the list to the caller; on the earlier returns the Ref frees the partly
        // filled list.
        return list.release();
    });
}

// The assigned list decides both which chunks stay and their order. With keys 1, 2, 3 in the
// document and chunks 3 and 1 assigned, remove starts as {1, 2, 3} and ends as {2}, and order
// becomes 3, 1. An empty list erases nothing from remove, so every chunk goes.
int setChunks(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        PyDocument& record = self<PyDocument>(object);
        if (!value)
            throw python_type_error("object is not a sequence");
        std::vector<std::shared_ptr<Chunk>> chunks;
        fromPython(value, chunks);
        KeySet remove = record.document->allChunkKeys();
        KeyList order;
        for (const auto& chunk : chunks) {
            // A foreign chunk throws while only the local collections have changed, so the
            // document keeps its chunks and their order.
            if (chunk->document() != record.document)
                throw std::runtime_error("Unknown chunk");
            // erase reports a key only the first time, so a chunk listed twice keeps its first
            // place and enters the order once.
            if (remove.erase(chunk->key()))
                order.push_back(chunk->key());
        }
        // Removal comes first, so that the order names just the chunks that are left when it is
        // applied.
        record.document->removeChunks(remove);
        record.document->reorderChunks(order);
        return 0;
    });
}

PyObject* getChunk(PyObject* object, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        const std::shared_ptr<Chunk> chunk = self<PyDocument>(object).document->chunk();
        if (!chunk)
            Py_RETURN_NONE;
        return python::wrapChunk(chunk);
    });
}

int setChunk(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        PyDocument& record = self<PyDocument>(object);
        // Deletion arrives as null and None has no chunk payload, so both end in the error below:
        // the active chunk can be changed through this property but not unset.
        PyChunk* chunk = value ? PyChunk::payload(value) : nullptr;
        if (!chunk || !chunk->chunk)
            python::throwExpected(PyChunk::typeObject);
        record.document->setActiveChunk(chunk->chunk);
        return 0;
    });
}

PyObject* getMeta(PyObject* object, void*) {
    return pythonGuardObject([&] {
        const std::shared_ptr<Workspace> document = self<PyDocument>(object).document;
        // The metadata object is bound through two functions, one to read and one to write back.
        // They capture the workspace and not the Python Document, so the object remains usable
        // after the Document is gone, and it stays with the old workspace if open() puts another
        // one in its place.
        return python::boundMetaData([document] { return document->meta(); },
                                     [document](const MetaData& meta) { document->setMeta(meta); });
    });
}

int setMeta(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        PyDocument& record = self<PyDocument>(object);
        PyMetaData* meta = value ? PyMetaData::payload(value) : nullptr;
        if (!meta)
            python::throwExpected(PyMetaData::typeObject);
        // The assigned object may itself be bound to another document, so pull() has to run before
        // its data is read.
        meta->pull();
        record.document->setMeta(meta->data);
        return 0;
    });
}

// Functions that take keywords have three parameters, so their cast to PyCFunction goes through
// void (*)(), and their flags must include METH_KEYWORDS. Flags that do not match the function
// would make Python call it with the wrong number of arguments.
PyMethodDef methods[] = {
    {"addChunk", reinterpret_cast<PyCFunction>(&documentAddChunk), METH_NOARGS,
     "addChunk()\n\nAdd new chunk to the document.\n\n:return: Created chunk.\n:rtype: Corvantis.Chunk\n"},
    {"findChunk", reinterpret_cast<PyCFunction>(&documentFindChunk), METH_VARARGS,
     "findChunk(key)\n\nFind chunk by its key.\n\n:return: Found chunk.\n:rtype: Corvantis.Chunk\n"},
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&documentSave)), METH_VARARGS | METH_KEYWORDS,
     "save([path], [chunks], [version], archive=True)\n\nSave document to the specified file.\n\n"
     ":arg path: Optional path to the file.\n:type path: str\n:arg chunks: List of chunks to be saved.\n"
     ":type chunks: list[Corvantis.Chunk]\n:arg version: Project version to save.\n:type version: str\n"
     ":arg archive: Override project format when using non-standard file extension.\n:type archive: bool\n"},
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&documentOpen)), METH_VARARGS | METH_KEYWORDS,
     "open(path, read_only=False, ignore_lock=False, archive=True)\n\nLoad document from the specified file.\n\n"
     ":arg path: Path to the file.\n:type path: str\n:arg read_only: Open document in read-only mode.\n"
     ":type read_only: bool\n:arg ignore_lock: Ignore lock state for project modifications.\n"
     ":type ignore_lock: bool\n:arg archive: Override project format when using non-standard file extension.\n"
     ":type archive: bool\n"},
    {"sortChunks", reinterpret_cast<PyCFunction>(&documentSortChunks), METH_NOARGS,
     "sortChunks()\n\nSorts chunks by their labels.\n\n"},
    {"addGeoid", reinterpret_cast<PyCFunction>(&documentAddGeoid), METH_VARARGS,
     "addGeoid(path)\n\nAdd geoid to the document.\n\n:arg path: Path to the geoid file.\n:type path: str\n"},
    {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&documentRemove)), METH_VARARGS | METH_KEYWORDS,
     "remove(items)\n\nRemove a set of items from the document.\n\n:arg items: A list of items to be removed.\n"
     ":type items: list[Corvantis.Chunk | Corvantis.Geoid]\n"},
    {"append", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&documentAppend)), METH_VARARGS | METH_KEYWORDS,
     "append(document, [chunks], [progress])\n\nAppend the specified Document object to the current document.\n\n"
     ":arg document: Document object to be appended.\n:type document: Corvantis.Document\n"
     ":arg chunks: List of chunks to append.\n:type chunks: list[Corvantis.Chunk]\n"
     ":arg progress: Progress callback.\n:type progress: Callable[[float], None]\n"},
    {"copy", reinterpret_cast<PyCFunction>(&documentCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the document.\n\n:return: A copy of the document.\n:rtype: Corvantis.Document\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&documentCopy), METH_VARARGS, nullptr},
    {"clear", reinterpret_cast<PyCFunction>(&documentClear), METH_NOARGS,
     "clear()\n\nClear the contents of the Document object.\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes the attribute read-only: Python itself raises AttributeError when a script
// assigns path, geoids or modified.
PyGetSetDef properties[] = {
    {"chunk", getChunk, setChunk, "Active chunk.\n\n:type: Corvantis.Chunk", nullptr},
    {"path", getPath, nullptr, "Path to the document file.\n\n:type: str", nullptr},
    {"chunks", getChunks, setChunks, "List of chunks in the document.\n\n:type: list[Corvantis.Chunk]", nullptr},
    {"meta", getMeta, setMeta, "Document meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {"geoids", getGeoids, nullptr, "List of geoids in the document.\n\n:type: list[Corvantis.Geoid]", nullptr},
    {"read_only", getReadOnly, setReadOnly, "Read only status.\n\n:type: bool", nullptr},
    {"modified", getModified, nullptr, "Modified flag.\n\n:type: bool", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char documentDoc[] =
    "Corvantis project.\n\n"
    "Contains list of chunks available in the project. Implements processing operations that work\n"
    "with multiple chunks. Supports saving/loading project files.\n\n"
    "The project currently opened in Corvantis window can be accessed using Corvantis.app.document\n"
    "attribute. Additional Document objects can be created as needed.\n\n"
    "The following example saves active chunk from the opened project in a separate project:\n\n"
    ">>> import Corvantis\n"
    ">>> doc = Corvantis.app.document\n"
    ">>> doc.save(path = \"project.qlz\", chunks = [doc.chunk])\n";

void dealloc(PyObject* object) { PythonClass<PyDocument>::deallocSlot(object); }

}  // namespace

// The path goes in as it stands, so a document with an empty path shows as <Document ''>.
PyObject* PyDocument::repr() {
    return toPython("<Document '" + document->path() + "'>");
}

PyType_Slot PyDocument::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>(documentDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&documentNew)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&documentCompare)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

namespace python {

// The new object shares the given workspace and does not copy it: changes made through it show
// wherever else that workspace is used, and it compares equal to other Documents on the same
// workspace.
PyObject* wrapDocument(const std::shared_ptr<Workspace>& document) {
    auto payload = std::make_unique<PyDocument>();
    payload->document = document;
    return wrapOrThrow(std::move(payload));
}

}  // namespace python
