/*
 * Function-local statics give the process one configuration document and one mutex, each made on
 * first use.
 */
#include "Utilities/Configuration.h"

Json::Value& ConfigurationDocument() {
    static Json::Value document(Json::objectValue);
    return document;
}

std::recursive_mutex& ConfigurationMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
