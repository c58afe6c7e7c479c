// The tables of a database and one table's rows, read only and a page at a time. It does not
// know where the data comes from: its caller gives it a loader. Sorting and paging ask the source
// again; rows are never sorted on the page.
import { html, useEffect, useRef, useState } from './lib.js';
import { announce, failure, failureOf, t, ui } from './store.js';
import { Button, ErrorBox, Skeleton } from './kit.js';

/** Rows in one page. */
export const kPageRows = 100;

// Asks `load(arg)` whenever `arg` changes or Retry is pressed; an answer that arrives after a
// newer question is ignored.
function useLoaded(load, arg) {
  const [state, setState] = useState({ data: undefined, error: null });
  const asked = useRef(0);
  const ask = async () => {
    asked.current += 1;
    const mine = asked.current;
    setState({ data: undefined, error: null });
    const request = load(arg);
    const data = await request;
    if (mine !== asked.current) return;
    setState(data ? { data, error: null } : { data: null, error: failureOf(request) ?? failure() });
  };
  useEffect(() => {
    ask();
    return () => {
      asked.current += 1;
    };
  }, [JSON.stringify(arg ?? null)]);
  return [state, ask];
}

const fullName = (x) => `${x.schema}.${x.name}`;

/** The tables of a database; `onOpen` gets a table's full name. */
export function TablesList({ load, onOpen }) {
  const [state, retry] = useLoaded(load, null);
  if (state.data === undefined) return html`<${Skeleton} lines=${3} />`;
  if (!state.data) return html`<${ErrorBox} error=${state.error || t('error.title')} retry=${retry} />`;
  const tables = Array.isArray(state.data.tables) ? state.data.tables : [];
  if (tables.length === 0) return html`<p class="note">${t('db.viewer.no_tables')}</p>`;
  const number = new Intl.NumberFormat(ui.lang.value);
  return html`<div class="scroll" tabindex="0" role="region" aria-label=${t('db.viewer.tables')}><table class="db-tables">
    <thead><tr><th>${t('db.viewer.table')}</th><th>${t('db.viewer.rows')}</th><th><span class="sr">${t('db.viewer.actions')}</span></th></tr></thead>
    <tbody>${tables.map((x) => html`<tr data-table=${fullName(x)}><td><code>${fullName(x)}</code></td>
      <td class="num">${typeof x.rows === 'number' ? number.format(x.rows) : ''}</td>
      <td><${Button} k=${`rows-${fullName(x)}`} ghost ico="table" label=${t('db.viewer.open_named', { table: fullName(x) })}
        onClick=${() => onOpen(fullName(x))}>${t('db.viewer.open')}<//></td></tr>`)}</tbody></table></div>`;
}

function cellText(value) {
  if (value !== null && typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

/** One table's rows, a page at a time, ordered by the server. */
export function RowsView({ table, load }) {
  const [view, setView] = useState({ offset: 0, order: null, dir: 'asc' });
  const page = { limit: kPageRows, offset: view.offset };
  if (view.order) {
    page.order = view.order;
    page.dir = view.dir;
  }
  const [state, retry] = useLoaded(load, page);
  const data = state.data;
  const rows = data && Array.isArray(data.rows) ? data.rows : [];
  const showing = rows.length ? t('db.viewer.showing', { from: view.offset + 1, to: view.offset + rows.length }) : '';
  useEffect(() => {
    if (showing) announce(showing);
  }, [data]);
  if (data === undefined) return html`<${Skeleton} lines=${4} />`;
  if (!data) return html`<${ErrorBox} error=${state.error || t('error.title')} retry=${retry} />`;
  const columns = Array.isArray(data.columns) ? data.columns : [];
  const sortBy = (name) => setView((v) => ({ offset: 0, order: name, dir: v.order === name && v.dir === 'asc' ? 'desc' : 'asc' }));
  let body;
  if (rows.length === 0) body = html`<p class="note">${t('db.viewer.no_rows')}</p>`;
  else {
    body = html`<div class="scroll" tabindex="0" role="region" aria-label=${t('db.viewer.rows_of', { table })}><table class="db-rows">
      <thead><tr>${columns.map((c) => {
        const sorted = view.order === c.name;
        return html`<th aria-sort=${sorted ? (view.dir === 'asc' ? 'ascending' : 'descending') : undefined}>
          <button type="button" class="col-sort" data-col=${c.name} title=${t('db.viewer.sortable')} onClick=${() => sortBy(c.name)}>${c.name}${c.pk
            ? html`<span class="muted"> · PK</span>` : null}${sorted ? html`<span class="sort-mark" aria-hidden="true">${view.dir === 'asc' ? ' ▲' : ' ▼'}</span>` : null}</button></th>`;
      })}</tr></thead>
      <tbody>${rows.map((r) => html`<tr>${(Array.isArray(r) ? r : []).map((v) => {
        if (v === null || v === undefined) return html`<td><span class="muted">NULL</span></td>`;
        const s = cellText(v);
        return html`<td title=${s.length > 60 ? s : undefined}>${s}</td>`;
      })}</tr>`)}</tbody></table></div>`;
  }
  return html`<div class="rows-view">${body}
    <div class="row pager"><span data-line="showing">${showing}</span>
      <${Button} k="rows-prev" ico="arrow-left" disabled=${view.offset === 0}
        onClick=${() => setView((v) => ({ ...v, offset: Math.max(0, v.offset - kPageRows) }))}>${t('db.viewer.prev')}<//>
      <${Button} k="rows-next" disabled=${data.truncated !== true}
        onClick=${() => setView((v) => ({ ...v, offset: v.offset + kPageRows }))}>${t('db.viewer.next')}<//></div></div>`;
}
