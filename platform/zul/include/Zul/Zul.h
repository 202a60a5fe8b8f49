#pragma once

// Everything an application of the middleware uses.
#include <Zul/Communicator.h>
#include <Zul/Config.h>
#include <Zul/Current.h>
#include <Zul/DeferredReply.h>
#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <Zul/Logger.h>
#include <Zul/MarshalStream.h>
#include <Zul/Object.h>
#include <Zul/ObjectAdapter.h>
#include <Zul/OperationMode.h>
#include <Zul/Properties.h>
#include <Zul/Proxy.h>
#include <Zul/ReadScope.h>
#include <Zul/Stream.h>
#include <Zul/UserException.h>
