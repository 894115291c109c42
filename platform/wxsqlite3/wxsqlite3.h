// platform/wxsqlite3/wxsqlite3.h: the whole SQLite class layer in one include.
#pragma once

#include "platform/wxsqlite3/callbacks.h"
#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/result_set.h"
#include "platform/wxsqlite3/statement.h"
#include "platform/wxsqlite3/statement_buffer.h"
#include "platform/wxsqlite3/table.h"
#include "platform/wxsqlite3/transaction.h"
