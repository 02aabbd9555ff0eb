#pragma once
// The engine's HTTP/1.1 layer in one include: the server, its connections, and
// the parsed requests with their bodies.
#include "http/DockerHttpServer.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
