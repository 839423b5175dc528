import { post, type IoFault, type ResponseEnvelope } from "./envelope";

export interface InsertLogRequest {
  message: string;
}
export type InsertLogError = "SERVER_WRITE_ERROR" | IoFault;
export type InsertLogResponse = ResponseEnvelope<InsertLogError>;

export const insertLog = post<InsertLogRequest, InsertLogResponse>("/insertLog");
