/*
 * Keeps the process-wide dialog service and sends errors and warnings to it; the base class
 * supplies the behaviour without a window. An exception is printed first and then handed to the
 * box that suits its type.
 */
#include "gui/dialog_service.h"

#include "core/exceptions.h"

#include <QCoreApplication>
#include <QThread>

#include <iostream>
#include <mutex>
#include <new>

namespace {

std::mutex serviceMutex;

// Created on first use. Both callers hold serviceMutex while they read or replace the pointer.
std::shared_ptr<DialogService>& installedService() {
    static std::shared_ptr<DialogService> service = std::make_shared<DialogService>();
    return service;
}

}  // namespace

void DialogService::showWarning(const QString& text) {
    std::cerr << text.toUtf8().constData() << std::endl;
}

void DialogService::showUnexpectedError(const QString&) {}

void DialogService::showExceptionMessage(const QString&) {}

void DialogService::trackProgress(ProgressWorker&, int, const std::function<bool()>& done) {
    while (!done()) {
        // Events are processed only on the application's own thread; elsewhere, or without an
        // application, the loop just sleeps and asks again.
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents();
        QThread::msleep(2);
    }
}

std::shared_ptr<DialogService> dialogService() {
    std::lock_guard<std::mutex> lock(serviceMutex);
    // The caller gets its own reference, so a service replaced during a call lives until that call
    // ends.
    return installedService();
}

void setDialogService(std::shared_ptr<DialogService> service) {
    std::lock_guard<std::mutex> lock(serviceMutex);
    installedService() = service ? std::move(service) : std::make_shared<DialogService>();
}

QString exceptionMessage(const std::exception& e) {
    if (dynamic_cast<const aborted*>(&e)) return QCoreApplication::translate("Errors", "Aborted by user");
    if (dynamic_cast<const std::bad_alloc*>(&e)) return QCoreApplication::translate("Errors", "Not enough memory");
    return QString::fromUtf8(e.what());
}

void reportException(const std::exception& e) {
    printException(e);
    if (dynamic_cast<const assertion_error*>(&e)) {
        dialogService()->showUnexpectedError(QString::fromUtf8(e.what()));
        return;
    }
    const QString message = exceptionMessage(e);
    // An exception without text has been printed but opens no box.
    if (!message.isEmpty()) dialogService()->showExceptionMessage(message);
}

void showErrorText(const std::string& text) {
    if (!text.empty()) dialogService()->showWarning(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
}
